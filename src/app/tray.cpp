/*
 * Holds the lists behind the tray menu, turns them into a menu and routes a chosen entry by its
 * id. New lists go into the shared state first and reach the icon only through rebuild_tray_menu,
 * which copies both out and lays them out. The layout writes the ids that handle_tray_menu_event
 * later matches, so both sides must keep to the same constants. The quit hook lives outside that
 * state under its own mutex; until one is set, the quit entry does nothing.
 */
#include "app/tray.hpp"

#include "app/main_window.hpp"
#include "core/events.hpp"

namespace pallex::app {
namespace {

using platform::TrayMenuItem;

constexpr std::string_view kNewLocal = "tray-new-local";
constexpr std::string_view kShow = "tray-show";
constexpr std::string_view kQuit = "tray-quit";
// Prefixes keep ids from the page apart from the fixed ones: a host with id "quit" becomes
// "tray-host-quit", which does not match kQuit.
constexpr std::string_view kHostPrefix = "tray-host-";
constexpr std::string_view kPluginPrefix = "tray-plugin-";

std::mutex quit_mutex;
std::function<void()> quit_hook;

// Both records read the same two forms: {"id", "label"} (other keys ignored)
// or the array [id, label].
template <class T>
std::optional<T> read_pair(const core::Json& v, std::string& error, const char* record) {
  const std::string expected = std::string("struct ") + record;
  if (v.is_object()) {
    // "id" is checked before "label", so an object lacking both reports only `id`. A field that is
    // present but null fails as a wrong type, not as missing.
    for (const char* field : {"id", "label"}) {
      auto it = v.find(field);
      if (it == v.end()) {
        error = std::string("missing field `") + field + "`";
        return std::nullopt;
      }
      if (!it->is_string()) {
        error = "invalid type: " + core::describe_json_value(*it) + ", expected a string";
        return std::nullopt;
      }
    }
    // T is filled by position, id then label; swapping the two members in a record would swap
    // their values and still compile.
    return T{v["id"].get<std::string>(), v["label"].get<std::string>()};
  }
  if (v.is_array()) {
    // Types are checked before length: [1] fails for its number, while ["a"] passes this loop and
    // fails as length 1. Elements past the second are not looked at here, so ["a", "b", 3] fails
    // as length 3.
    for (std::size_t i = 0; i < v.size() && i < 2; ++i)
      if (!v[i].is_string()) {
        error = "invalid type: " + core::describe_json_value(v[i]) + ", expected a string";
        return std::nullopt;
      }
    if (v.size() < 2) {
      error = "invalid length " + std::to_string(v.size()) + ", expected " + expected + " with 2 elements";
      return std::nullopt;
    }
    if (v.size() > 2) {
      error = "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array";
      return std::nullopt;
    }
    return T{v[0].get<std::string>(), v[1].get<std::string>()};
  }
  error = "invalid type: " + core::describe_json_value(v) + ", expected " + expected;
  return std::nullopt;
}

TrayMenuItem item(std::string id, std::string label) { return {TrayMenuItem::Kind::Item, std::move(id), std::move(label), {}}; }
TrayMenuItem separator() { return {TrayMenuItem::Kind::Separator, "", "", {}}; }

}  // namespace

std::optional<TrayHost> TrayHost::from_json_arg(const core::Json& v, std::string& error) {
  return read_pair<TrayHost>(v, error, "TrayHost");
}

std::optional<TrayPluginItem> TrayPluginItem::from_json_arg(const core::Json& v, std::string& error) {
  return read_pair<TrayPluginItem>(v, error, "TrayPluginItem");
}

void TrayState::set_hosts(std::vector<TrayHost> hosts) {
  std::lock_guard lock(hosts_mutex_);
  hosts_ = std::move(hosts);
}
void TrayState::set_plugin_items(std::vector<TrayPluginItem> items) {
  std::lock_guard lock(items_mutex_);
  items_ = std::move(items);
}
std::vector<TrayHost> TrayState::hosts() const {
  std::lock_guard lock(hosts_mutex_);
  // A copy made under the lock, so the caller can walk it while another thread replaces the list.
  return hosts_;
}
std::vector<TrayPluginItem> TrayState::plugin_items() const {
  std::lock_guard lock(items_mutex_);
  return items_;
}
void TrayState::set_icon(std::shared_ptr<platform::TrayIcon> icon) {
  std::lock_guard lock(icon_mutex_);
  icon_ = std::move(icon);
}
std::shared_ptr<platform::TrayIcon> TrayState::icon() const {
  std::lock_guard lock(icon_mutex_);
  // The caller's shared_ptr keeps the icon alive even if set_icon replaces it meanwhile.
  return icon_;
}

TrayState& tray_state() {
  // Allocated on first use and never deleted, so no static destructor can remove it while a thread
  // still uses it at exit.
  static auto* state = new TrayState();
  return *state;
}

std::vector<TrayMenuItem> tray_menu_layout(const std::vector<TrayHost>& hosts, const std::vector<TrayPluginItem>& items) {
  std::vector<TrayMenuItem> menu;
  menu.push_back(item(std::string(kNewLocal), "新建本地终端"));
  menu.push_back(separator());
  // Without hosts there is no submenu at all. The submenu's own id is empty, which matches no
  // branch of the event handler; only its children can be acted on.
  if (!hosts.empty()) {
    TrayMenuItem sub{TrayMenuItem::Kind::Submenu, "", "SSH 主机", {}};
    for (const auto& h : hosts) sub.children.push_back(item(std::string(kHostPrefix) + h.id, h.label));
    menu.push_back(std::move(sub));
  }
  for (const auto& p : items) menu.push_back(item(std::string(kPluginPrefix) + p.id, p.label));
  // With neither list the two separators would stand next to each other: one is enough.
  if (!hosts.empty() || !items.empty()) menu.push_back(separator());
  menu.push_back(item(std::string(kShow), "显示 Pallex"));
  menu.push_back(item(std::string(kQuit), "退出"));
  return menu;
}

core::Result<void> rebuild_tray_menu() {
  auto& state = tray_state();
  // Each getter takes and releases its own lock, so none of the state's locks is held while the
  // icon takes the new menu.
  const auto menu = tray_menu_layout(state.hosts(), state.plugin_items());
  if (auto icon = state.icon()) return icon->set_menu(menu);
  // Having no icon counts as success; the lists stay in the state for a later rebuild.
  return {};
}

void set_tray_quit(std::function<void()> quit) {
  std::lock_guard lock(quit_mutex);
  quit_hook = std::move(quit);
}

// Fixed ids are matched whole, then the prefixes; an id that fits neither is ignored.
void handle_tray_menu_event(const std::string& id) {
  if (id == kShow) {
    show_main_window();
  } else if (id == kQuit) {
    // The hook is copied out and run unlocked: one that called set_tray_quit while this mutex was
    // held would deadlock.
    std::function<void()> quit;
    {
      std::lock_guard lock(quit_mutex);
      quit = quit_hook;
    }
    if (quit) quit();
  } else if (id == kNewLocal) {
    show_main_window();
    core::emit_event("tray://new-local-terminal", nullptr);
  } else if (id.starts_with(kHostPrefix)) {
    show_main_window();
    // The page gets its own id back without the prefix: "tray-host-a1" is sent as "a1".
    core::emit_event("tray://open-ssh-host", id.substr(kHostPrefix.size()));
  } else if (id.starts_with(kPluginPrefix)) {
    show_main_window();
    core::emit_event("tray://plugin-item", id.substr(kPluginPrefix.size()));
  }
}

void handle_tray_icon_activated() { show_main_window(); }

}  // namespace pallex::app
