#include "app/run.hpp"

#include "app/app_context.hpp"
#include "app/asset_server.hpp"
#include "app/dispatcher.hpp"
#include "app/lifecycle_steps.hpp"
#include "app/main_window.hpp"
#include "app/page_bridge.hpp"
#include "app/store.hpp"
#include "app/subsystems.hpp"
#include "app/tray.hpp"
#include "core/events.hpp"
#include "ssh/system_proxy_events.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string_view>

#ifdef PALLEX_HAVE_GUI
#include "platform/gui/clipboard_gtk.hpp"
#include "platform/gui/file_dialogs_gtk.hpp"
#include "platform/gui/shell.hpp"
#include "platform/gui/tray_sni.hpp"
#include "platform/opener.hpp"
#endif

namespace pallex::app {
namespace {

// The page's scheme: the page is served as pallex://localhost/...
constexpr const char* kScheme = "pallex";
constexpr const char* kPageOrigin = "pallex://localhost/";

// When set, the page runs its self-check and every "self-test://" event it
// emits is appended (one JSON line each) to the file this names.
constexpr const char* kSelfTestReportVar = "PALLEX_SELF_TEST_REPORT";
// Which of the page's self-checks runs ("ssh": connect to the first saved host
// and type in its terminal); unset: the check of the window and the bridge.
constexpr const char* kSelfTestSuiteVar = "PALLEX_SELF_TEST_SUITE";

// The steps of start-up that need no window: the commands and the stored settings.
void prepare_backend() {
  start_subsystems();
  ssh::start_system_proxy_events();
  mark_application_up();
  load_stored_config();
  run_setup_steps();
}

#ifdef PALLEX_HAVE_GUI
namespace gui = platform::gui;

// The switch of the end-to-end tests that lets a WebDriver session drive the window.
constexpr std::string_view kAutomationSwitch = "--automation";

bool has_switch(int argc, char** argv, std::string_view name) {
  for (int i = 1; i < argc; ++i)
    if (argv[i] && name == argv[i]) return true;
  return false;
}

class DesktopApp : public gui::ShellDelegate, public ShellWindow {
 public:
  explicit DesktopApp(AppContext context)
      : context_(std::move(context)),
        bridge_(context_, *this, [](const std::string& kind, const std::string& json) { gui::deliver_to_page(kind, json); }) {}

  gui::ShellOptions options(bool automation) const {
    const WindowConfig& w = *find_window(context_.config, "main");
    gui::ShellOptions o;
    o.app_id = context_.config.identifier;
    o.scheme = kScheme;
    o.page_origin = kPageOrigin;
    o.start_url = std::string(kPageOrigin) + w.url + self_test_query();
    o.window.label = w.label;
    o.window.title = w.title;
    o.window.width = static_cast<int>(w.width);
    o.window.height = static_cast<int>(w.height);
    o.window.min_width = static_cast<int>(w.min_width);
    o.window.min_height = static_cast<int>(w.min_height);
    o.window.decorations = w.decorations;
    o.window.transparent = w.transparent;
    o.window.resizable = w.resizable;
    o.window.visible = w.visible;
    o.automation = automation;
    if (context_.default_window_icon) {
      const auto& icon = *context_.default_window_icon;
      o.window.icon = gui::RgbaIcon{icon.rgba, icon.width, icon.height};
    }
    return o;
  }

  // setup_app: everything the primary instance needs before its window.
  void startup() override {
    core::set_event_sink(bridge_.events().sink());
    gui::install_gtk_clipboard();
    gui::install_gtk_file_dialogs();
    set_main_window_presenter([] { gui::show_main_window(); });
    set_tray_quit([] { gui::quit_application(0); });
    prepare_backend();
    if (const char* report = self_test_report()) start_self_test(report);

    platform::TrayIconSettings settings{kTrayId, context_.config.product_name, std::nullopt};
    if (context_.default_window_icon)
      settings.image = platform::TrayIconImage{context_.default_window_icon->rgba, context_.default_window_icon->width,
                                           context_.default_window_icon->height};
    auto tray = gui::create_status_notifier(settings, tray_menu_layout({}, {}),
                                            {[](const std::string& id) { handle_tray_menu_event(id); },
                                             [] { handle_tray_icon_activated(); }});
    if (!tray) {
      std::fprintf(stderr, "pallex: building the application failed: tray: %s\n",
                   core::fmt_app_error(tray.error()).c_str());
      std::exit(1);
    }
    tray_state().set_icon(*tray);
  }

  gui::SchemeReply serve(const std::string& path) override {
    AssetResponse r = serve_asset(*context_.asset_source, context_.config.security, path);
    gui::SchemeReply reply{r.status, std::move(r.content_type), std::move(r.body), {}};
    if (r.content_security_policy) reply.headers.emplace_back("Content-Security-Policy", *r.content_security_policy);
    return reply;
  }

  void page_message(const gui::PageCaller& caller, const std::string& message) override {
    bridge_.handle(BridgeCaller{caller.own_page, caller.window_label, caller.webview_label}, message);
  }

  // A followed link leaves through the same check as open_web_url.
  void open_link(const std::string& url) override {
    if (auto opened = platform::open_external_url(url); !opened)
      std::fprintf(stderr, "pallex: link not opened: %s\n", core::fmt_app_error(opened.error()).c_str());
  }

  void exiting() override {
    run_exit_steps();
    core::set_event_sink(nullptr);
  }

  bool act(std::string_view action) override {
    using A = gui::WindowAction;
    if (action == "minimize") return gui::main_window_action(A::Minimize);
    if (action == "toggle_maximize") return gui::main_window_action(A::ToggleMaximize);
    if (action == "start_dragging") return gui::main_window_action(A::StartDragging);
    if (action == "close") return gui::main_window_action(A::Close);
    if (action == "hide") return gui::main_window_action(A::Hide);
    return false;
  }

  std::optional<core::Json> state() override {
    auto s = gui::main_window_state();
    if (!s) return std::nullopt;
    return core::Json{{"visible", s->visible},     {"maximized", s->maximized}, {"minimized", s->minimized},
                      {"focused", s->focused},     {"fullscreen", s->fullscreen}, {"decorated", s->decorated},
                      {"resizable", s->resizable}, {"width", s->width},         {"height", s->height},
                      {"scale", s->scale},         {"title", s->title}};
  }

  void notify(const std::string& title, const std::string& body) override { gui::send_notification(title, body); }

 private:
  static const char* self_test_report() {
    const char* v = std::getenv(kSelfTestReportVar);
    return v && *v ? v : nullptr;
  }

  // "?self-test", or "?self-test=<suite>" for another of the page's checks.
  static std::string self_test_query() {
    if (!self_test_report()) return "";
    const char* suite = std::getenv(kSelfTestSuiteVar);
    if (!suite || !*suite) return "?self-test";
    std::string query = "?self-test=";
    for (const char* c = suite; *c; ++c)
      if (std::isalnum(static_cast<unsigned char>(*c)) || *c == '-') query += *c;
    return query;
  }

  // Writes the page's findings to the report; once the page listens, a
  // backend event goes out to it and its answer is written too.
  void start_self_test(const std::string& report) {
    bridge_.events().set_observer([report](const std::string& name, const core::Json& payload) {
      if (!name.starts_with("self-test://")) return;
      {
        std::ofstream out(report, std::ios::app);
        out << core::dump_json(core::Json{{"event", name}, {"payload", payload}}) << "\n";
      }
      if (name == "self-test://listening") core::emit_event("self-test://ping", "from the backend");
    });
  }

  AppContext context_;
  PageBridge bridge_;
};
#endif

}  // namespace

int run(int argc, char** argv) {
  AppContext context = build_context_on_thread(FrontendAssets(embedded_asset_table()), build_app_context);
#ifdef PALLEX_HAVE_GUI
  auto app = std::make_unique<DesktopApp>(std::move(context));
  return platform::gui::run_shell(app->options(has_switch(argc, argv, kAutomationSwitch)), *app, argc, argv);
#else
  (void)argc;
  (void)argv;
  (void)context;
  // Built without the window: a headless self-check of the backend.
  prepare_backend();
  std::printf("pallex: %zu of 175 commands built; built without the window (headless self-check)\n",
              built_command_count());
  run_exit_steps();
  return 0;
#endif
}

}  // namespace pallex::app
