/*
 * Runs the GTK application around a single main window and carries traffic between the page and
 * the delegate. run_shell fills a Shell, publishes it through the global pointer and blocks in the
 * main loop; startup registers the scheme, and activation builds the window or presents the
 * existing one. Page requests pass through serve_request and bridge messages through
 * on_script_message, while deliver_to_page carries answers back. quit_application stores the exit
 * code that run_shell reports after the loop. Outside a run the pointer is null, and the public
 * functions after run_shell then return without acting.
 */
#include "platform/gui/shell.hpp"
#include "platform/gui/child_views_gtk.hpp"

#include "core/main_thread.hpp"
#include "platform/gui/bridge_caller.hpp"
#include "platform/page_script.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pallex::platform::gui {
namespace {

// The isolated script world of the bridge: the page cannot see or replace it.
constexpr const char* kBridgeWorld = "pallex-bridge";
// The same name is written out in kBridgeScript and in the detail of the "script-message-received"
// signal; the three must change together.
constexpr const char* kBridgeHandler = "pallex";

// Forwards the page's "pallex-invoke" document events to the application and
// hands replies and events back as "pallex-reply" / "pallex-event". Injected
// into the top frame only, and only into pages of the own scheme. Each message
// carries its frame, [top, address, text], as this world sees it.
constexpr const char* kBridgeScript = R"JS(
(() => {
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.pallex;
  if (!handler) return;
  document.addEventListener("pallex-invoke", (e) => {
    if (typeof e.detail === "string") handler.postMessage([window === window.top, String(location.href), e.detail]);
  });
  globalThis.__pallexDeliver = (kind, text) => {
    document.dispatchEvent(new CustomEvent("pallex-" + kind, { detail: text }));
  };
})();
)JS";

// The state of one run_shell call. The signal handlers get no user data and reach it through the
// global pointer instead.
struct Shell {
  // A copy, so references into it, such as own_prefix's, hold for the whole run.
  ShellOptions options;
  ShellDelegate* delegate = nullptr;
  GtkApplication* app = nullptr;
  // Null until create_main_window; on_activate and the automation handler test it to avoid
  // building a second window.
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  int exit_code = 0;
  // Set when this process turned out to be the primary instance (its startup
  // ran); asked after the run, when the application can no longer tell.
  bool primary = false;
  // The last button press on the view: a drag starts from it.
  guint press_button = 0;
  // Screen coordinates, as a window drag expects them, not positions inside the view.
  gint press_x = 0, press_y = 0;
  guint32 press_time = 0;
};

// Set by run_shell for the length of a run. The handlers below use it unchecked, as they are
// connected and called within that run.
Shell* shell = nullptr;

const std::string& own_prefix() { return shell->options.page_origin; }

bool is_own_page(const char* uri) { return uri && std::strncmp(uri, own_prefix().c_str(), own_prefix().size()) == 0; }

// Answers one request for the page's scheme from the delegate, within the call. A request without
// a path is served as "/".
void serve_request(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  SchemeReply reply = shell->delegate->serve(path ? path : "/");
  // Copies the body, so the stream does not depend on the reply, which ends with this function.
  GBytes* bytes = g_bytes_new(reply.body.data(), reply.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(reply.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(reply.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, reply.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : reply.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Element `index` of the bridge's [top, address, text] message as a string
// (the top flag as "true"/"false"); nothing when it is not there.
std::optional<std::string> message_part(JSCValue* message, guint index) {
  JSCValue* part = jsc_value_object_get_property_at_index(message, index);
  std::optional<std::string> out;
  // A part of another type, such as a number or undefined for a missing element, yields nothing,
  // and the caller then drops the message.
  if (part && (jsc_value_is_string(part) || jsc_value_is_boolean(part))) {
    char* text = jsc_value_to_string(part);
    out = text;
    g_free(text);
  }
  if (part) g_object_unref(part);
  return out;
}

// Unpacks the bridge's three-part message and works out who sent it. A message from elsewhere
// still reaches the delegate, with own_page false, so the delegate has to look at that flag.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_array(value)) return;
  const auto top = message_part(value, 0), href = message_part(value, 1), text = message_part(value, 2);
  if (!top || !href || !text) return;
  PageCaller caller;
  // The view's address is read when the message arrives and judged together with the one the frame
  // reported. A view without an address counts as empty, which matches no origin.
  const char* view_uri = shell->view ? webkit_web_view_get_uri(shell->view) : nullptr;
  caller.own_page = is_own_page_caller(own_prefix(), view_uri ? view_uri : "", BridgeFrame{*top == "true", *href});
  // The main view carries its window's label, so both names are the same.
  caller.window_label = shell->options.window.label;
  caller.webview_label = shell->options.window.label;
  shell->delegate->page_message(caller, *text);
}

// The main view never leaves the page: other addresses are not loaded, and a
// link the user follows goes to the application (which opens it in the browser).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Decisions on responses are left to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const bool own = is_own_page(uri) || (uri && std::strcmp(uri, "about:blank") == 0);
  // Even the page's own address is not opened in a new window: such a request falls through to the
  // refusal below.
  if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // Without a user gesture, as when a script navigates on its own, the address is dropped instead
  // of being passed on.
  if (uri && webkit_navigation_action_is_user_gesture(action)) shell->delegate->open_link(uri);
  return TRUE;
}

// TRUE stops GTK's default handling, which would destroy the window and the page with it.
gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_widget_hide(widget);  // the program lives on in the tray
  return TRUE;
}

gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer) {
  // GDK reports a double click as an extra event of another type; only plain presses are recorded.
  if (event->type == GDK_BUTTON_PRESS) {
    shell->press_button = event->button;
    shell->press_x = static_cast<gint>(event->x_root);
    shell->press_y = static_cast<gint>(event->y_root);
    shell->press_time = event->time;
  }
  // FALSE passes the press on, so the page still receives the click.
  return FALSE;
}

void set_icon(GtkWindow* window, const RgbaIcon& icon) {
  // Four bytes a pixel with no row padding: a 32 by 32 icon needs exactly 4096 bytes, and with
  // another count the window keeps its default icon. The first factor is widened so that the
  // product is not computed in 32 bits.
  if (icon.rgba.size() != std::size_t(icon.width) * icon.height * 4 || icon.width == 0) return;
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width) * 4);
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(bytes);
}

// The automation session closed the view it drove: the program ends with it.
void on_automation_view_closed(WebKitWebView*, gpointer) { quit_application(0); }

// Declared ahead because the automation handler may have to build the window itself.
void create_main_window();

// A WebDriver session asks for the view to drive: the main view.
WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) {
  // If the session asks before the application is activated, the window is built here; the later
  // activation then finds it and presents it.
  if (!shell->window) create_main_window();
  return shell->view;
}

// Names the program to the new session and connects the handler that hands over the main view.
void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, shell->options.window.title.c_str());
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

// Builds the window, its bridge and the page's view, then starts loading. Call it once, after
// shell->app exists and while shell->window is null. The bridge script and the signal handlers are
// in place before the load begins, so the first page already has them.
void create_main_window() {
  const WindowOptions& w = shell->options.window;
  GtkWidget* window = gtk_application_window_new(shell->app);
  shell->window = GTK_WINDOW(window);
  gtk_window_set_title(shell->window, w.title.c_str());
  gtk_window_set_default_size(shell->window, w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(shell->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_decorated(shell->window, w.decorations);
  gtk_window_set_resizable(shell->window, w.resizable);
  if (w.icon) set_icon(shell->window, *w.icon);
  if (w.transparent) {
    // The visual has to be chosen before the window is realized, which happens when it is first
    // shown. Without an alpha visual the default one stays.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
      gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The handler is registered in the same world as the script, as a handler is visible only in the
  // world it was registered for.
  webkit_user_content_manager_register_script_message_handler_in_world(content, kBridgeHandler, kBridgeWorld);
  g_signal_connect(content, "script-message-received::pallex", G_CALLBACK(on_script_message), nullptr);
  const std::string allow = own_prefix() + "*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new_for_world(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                              kBridgeWorld, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // "is-controlled-by-automation" can only be given at construction.
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                            "is-controlled-by-automation", shell->options.automation, nullptr));
  // The view holds its own reference to the manager.
  g_object_unref(content);
  shell->view = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(shell->view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  if (w.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    // The web view paints an opaque background of its own, which would cover the transparent
    // window.
    webkit_web_view_set_background_color(shell->view, &clear);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_button_press), nullptr);
  if (shell->options.automation) g_signal_connect(view, "close", G_CALLBACK(on_automation_view_closed), nullptr);
  // The page's view fills an overlay; web panes (child views) float above it.
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), view);
  gtk_container_add(GTK_CONTAINER(window), overlay);
  gtk_widget_show(overlay);
  // The host exists before the page loads, so it is there when the page's first messages arrive.
  install_child_view_host(GTK_OVERLAY(overlay));
  webkit_web_view_load_uri(shell->view, shell->options.start_url.c_str());
  gtk_widget_show(view);
  // A window that starts hidden still has its page loading; show_main_window brings it up later.
  if (w.visible) gtk_window_present(shell->window);
}

// Runs in the primary instance alone, before activation. The scheme must be registered before a
// view loads an address of it.
void on_startup(GApplication*, gpointer) {
  WebKitWebContext* context = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Lets the page count as a secure context, as https pages do; the next call allows cross-origin
  // requests to the scheme.
  webkit_security_manager_register_uri_scheme_as_secure(security, shell->options.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, shell->options.scheme.c_str());
  webkit_web_context_register_uri_scheme(context, shell->options.scheme.c_str(), serve_request, nullptr, nullptr);
  if (shell->options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
  }
  g_application_hold(G_APPLICATION(shell->app));  // hidden to the tray, the program stays
  shell->primary = true;
  shell->delegate->startup();
}

void on_activate(GApplication*, gpointer) {
  if (!shell->window)
    create_main_window();
  else
    show_main_window();
}

// Every start, the first and each later one, ends here in the running
// instance; a later start's arguments and folder are not used.
int on_command_line(GApplication* app, GApplicationCommandLine*, gpointer) {
  // Leads to on_activate, which builds the window on the first start and presents it on later
  // ones. The 0 becomes the exit status of the process that was started.
  g_application_activate(app);
  return 0;
}

void on_shutdown(GApplication*, gpointer) { shell->delegate->exiting(); }

// SIGTERM, SIGINT and SIGHUP end the program as the tray's quit does: the exit
// steps run (sidecars and plugin processes end), and the status is 128 plus
// the signal's number, as a shell reports a program ended by it.
gboolean on_quit_signal(gpointer signal_number) {
  const int signo = GPOINTER_TO_INT(signal_number);
  // Gives the name without its prefix, such as "TERM", or null for an unknown number.
  const char* name = sigabbrev_np(signo);
  std::fprintf(stderr, "pallex: SIG%s received, quitting\n", name ? name : "?");
  // SIGTERM is 15, so the status is 143; SIGINT gives 130 and SIGHUP 129.
  quit_application(128 + signo);
  // The source stays attached, because run_shell removes all three by id after the loop and GLib
  // complains about an id that is already gone.
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run_shell(const ShellOptions& options, ShellDelegate& delegate, int argc, char** argv) {
  auto state = std::make_unique<Shell>();
  state->options = options;
  // Kept by address: the delegate must outlive the run.
  state->delegate = &delegate;
  shell = state.get();
  // Always queued, also from the main thread itself: posted work never runs
  // inside the caller.
  core::set_main_thread_poster([](std::function<void()> work) {
    GSource* source = g_idle_source_new();
    // Idle sources default to a lower priority, at which posted work would wait behind redrawing
    // and other events.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(work)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    // Attaches to the default context, which the main loop serves; this may be done from another
    // thread. The context keeps its own reference, and the function object is deleted with the
    // source, even if it did not run.
    g_source_attach(source, nullptr);
    g_source_unref(source);
  });

  // With this flag a later start sends its command line to the running instance instead of opening
  // a window itself.
  shell->app = gtk_application_new(options.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(shell->app, "startup", G_CALLBACK(on_startup), nullptr);
  g_signal_connect(shell->app, "activate", G_CALLBACK(on_activate), nullptr);
  g_signal_connect(shell->app, "command-line", G_CALLBACK(on_command_line), nullptr);
  g_signal_connect(shell->app, "shutdown", G_CALLBACK(on_shutdown), nullptr);
  guint signal_sources[3];
  int watched = 0;
  for (const int signo : {SIGTERM, SIGINT, SIGHUP})
    signal_sources[watched++] = g_unix_signal_add(signo, on_quit_signal, GINT_TO_POINTER(signo));
  const int status = g_application_run(G_APPLICATION(shell->app), argc, argv);
  for (int i = 0; i < watched; ++i) g_source_remove(signal_sources[i]);
  g_object_unref(shell->app);
  // Cleared before the Shell goes away, so no later work is posted through this loop.
  core::set_main_thread_poster(nullptr);
  // A primary ended by quit_application(143) sees status 0 from the loop and returns 143. A second
  // start has no exit code of its own and returns the status it was given; a nonzero status wins
  // in both cases.
  const int code = shell->primary ? shell->exit_code : status;
  shell = nullptr;
  return status != 0 ? status : code;
}

void deliver_to_page(std::string_view kind, const std::string& json) {
  if (!shell || !shell->view) return;
  const std::string script = page_delivery_script(kind, json);
  // Runs in the bridge's world, where the injected script defined __pallexDeliver; the page's own
  // world does not have it. No callback is given, so the outcome is not reported.
  webkit_web_view_evaluate_javascript(shell->view, script.c_str(), static_cast<gssize>(script.size()), kBridgeWorld,
                                      nullptr, nullptr, nullptr, nullptr);
}

bool show_main_window() {
  if (!shell || !shell->window) return false;
  gtk_window_deiconify(shell->window);
  gtk_widget_show(GTK_WIDGET(shell->window));
  gtk_window_present(shell->window);
  return true;
}

bool main_window_action(WindowAction action) {
  if (!shell || !shell->window) return false;
  GtkWindow* w = shell->window;
  switch (action) {
    case WindowAction::Minimize: gtk_window_iconify(w); break;
    case WindowAction::ToggleMaximize:
      if (gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
      else
        gtk_window_maximize(w);
      break;
    case WindowAction::StartDragging:
      // Before the first press on the view there is nothing to drag from; the call then does
      // nothing but still returns true, as the window exists.
      if (shell->press_button != 0)
        gtk_window_begin_move_drag(w, static_cast<gint>(shell->press_button), shell->press_x, shell->press_y,
                                   shell->press_time);
      break;
    case WindowAction::Close: gtk_window_close(w); break;  // a close request: hides (see on_delete)
    case WindowAction::Hide: gtk_widget_hide(GTK_WIDGET(w)); break;
  }
  return true;
}

std::optional<WindowState> main_window_state() {
  if (!shell || !shell->window) return std::nullopt;
  GtkWindow* w = shell->window;
  WindowState s;
  s.visible = gtk_widget_get_visible(GTK_WIDGET(w));
  s.maximized = gtk_window_is_maximized(w);
  // The GDK window exists only once the window is realized; before that, minimized and fullscreen
  // stay false.
  if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w))) {
    const GdkWindowState st = gdk_window_get_state(gdk);
    s.minimized = (st & GDK_WINDOW_STATE_ICONIFIED) != 0;
    s.fullscreen = (st & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  }
  s.focused = gtk_window_is_active(w);
  s.decorated = gtk_window_get_decorated(w);
  s.resizable = gtk_window_get_resizable(w);
  gtk_window_get_size(w, &s.width, &s.height);
  s.scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
  const char* title = gtk_window_get_title(w);
  s.title = title ? title : "";
  return s;
}

void quit_application(int code) {
  if (!shell) return;
  // Stored before the loop is told to end. The quit call returns at once, and run_shell reads the
  // code after the shutdown handler has run.
  shell->exit_code = code;
  g_application_quit(G_APPLICATION(shell->app));
}

void send_notification(const std::string& title, const std::string& body) {
  if (!shell) return;
  GNotification* n = g_notification_new(title.c_str());
  if (!body.empty()) g_notification_set_body(n, body.c_str());
  // Without an id a notification does not replace an earlier one.
  g_application_send_notification(G_APPLICATION(shell->app), nullptr, n);
  g_object_unref(n);
}

}  // namespace pallex::platform::gui
