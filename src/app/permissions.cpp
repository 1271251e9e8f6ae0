/*
 * Decides which built-in commands the page may run. namespaces() holds the raw tables, which
 * build_permission_manifests() turns into allow and deny permissions and default sets.
 * build_command_authority() follows the page's capability through those manifests and records
 * grants for each command key. admit_builtin_command() then checks a caller against that record.
 * Keys are compared as exact strings, so an invocation must use the form that
 * builtin_command_key() produces.
 */
#include "app/permissions.hpp"

#include <algorithm>
#include <fnmatch.h>
#include <functional>
#include <set>
#include <stdexcept>

namespace pallex::app {
namespace {

using Names = std::vector<std::string>;

// One namespace of built-in commands: its commands (byte order), the members
// of its default set (in the set's order; a member "x" is "allow-x"), and its
// permissions beyond the allow/deny pair of each command.
struct NamespaceData {
  std::string name;
  Names commands;
  // Written as command names with underscores; allow_ids() turns them into permission identifiers.
  Names default_members;
  std::vector<Permission> extra;
};

// Identifiers use dashes where commands use underscores: "is_maximized" is allowed by
// "allow-is-maximized", while its command key keeps the underscore.
std::string dashed(std::string s) {
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}

Names allow_ids(const Names& commands) {
  Names out;
  for (const auto& c : commands) out.push_back("allow-" + dashed(c));
  return out;
}

std::vector<NamespaceData> namespaces() {
  // This list goes into its row without sorted(), so a new name has to be put at its place in byte
  // order.
  const Names window_commands = {
      "activity_name", "available_monitors", "center", "close", "create", "current_monitor", "cursor_position",
      "destroy", "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
      "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
      "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize",
      "minimize", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "request_user_attention",
      "scale_factor", "scene_identifier", "set_always_on_bottom", "set_always_on_top", "set_background_color",
      "set_badge_count", "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab",
      "set_cursor_icon", "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
      "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor", "set_icon",
      "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
      "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow", "set_simple_fullscreen",
      "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title", "set_title_bar_style",
      "set_visible_on_all_workspaces", "show", "start_dragging", "start_resize_dragging", "theme", "title",
      "toggle_maximize", "unmaximize", "unminimize"};
  // Serves both as the default set and, sorted, as the command list, so a name added here becomes
  // a command that the default set allows. The tray and notification lists work the same way.
  const Names menu_default = {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                              "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
                              "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
                              "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"};
  const Names tray_default = {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                              "set_visible", "set_temp_dir_path", "set_icon_as_template",
                              "set_icon_with_as_template", "set_show_menu_on_left_click"};
  const Names notification_default = {
      "is_permission_granted", "request_permission", "notify", "register_action_types", "register_listener",
      "cancel", "get_pending", "remove_active", "get_active", "check_permissions", "show", "batch", "list_channels",
      "delete_channel", "create_channel", "permission_state"};

  // Takes its list by value, so the default sets keep their own order.
  auto sorted = [](Names n) {
    std::sort(n.begin(), n.end());
    return n;
  };
  // The scope is given an empty PermissionScope here because the next statement writes through it.
  Permission default_urls{"allow-default-urls", {}, {}, std::nullopt, PermissionScope{}};
  default_urls.scope->allow = std::vector<core::Json>{
      core::Json{{"url", "mailto:*"}}, core::Json{{"url", "tel:*"}}, core::Json{{"url", "http://*"}},
      core::Json{{"url", "https://*"}}};

  // Each row gives the name, commands, default members and extra permissions. In dialog, the ask
  // and confirm permissions are further names for allowing or denying the command "message". The
  // clipboard-manager row has no default members, so its default set grants nothing.
  return {
      {"clipboard-manager",
       {"clear", "read_image", "read_text", "write_html", "write_image", "write_secret", "write_text"},
       {},
       {}},
      {"core", {}, {}, {}},
      {"core:app",
       sorted({"app_hide", "app_show", "bundle_type", "default_window_icon", "exit", "fetch_data_store_identifiers",
               "identifier", "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme",
               "set_dock_visibility", "supports_multiple_windows", "shell_version", "version"}),
       {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows"},
       {}},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {"listen", "unlisten", "emit", "emit_to"}, {}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {"new", "from_bytes", "from_path", "rgba", "size"},
       {}},
      {"core:menu", sorted(menu_default), menu_default, {}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"},
       {}},
      {"core:resources", {"close"}, {"close"}, {}},
      {"core:tray", sorted(tray_default), tray_default, {}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
        "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_position", "webview_show", "webview_size"},
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
       {}},
      {"core:window",
       window_commands,
       {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
        "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
        "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title", "current_monitor",
        "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position", "theme",
        "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"},
       {}},
      {"dialog",
       {"message", "open", "save"},
       {"message", "save", "open"},
       {{"allow-ask", {"message"}, {}, {}, {}},
        {"allow-confirm", {"message"}, {}, {}, {}},
        {"deny-ask", {}, {"message"}, {}, {}},
        {"deny-confirm", {}, {"message"}, {}, {}}}},
      {"notification", sorted(notification_default), notification_default, {}},
      {"opener", {"open_path", "open_url", "reveal_item_in_dir"}, {"open_url", "reveal_item_in_dir"}, {default_urls}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       {"check", "download", "install", "download_and_install"},
       {}},
  };
}

// The page's capability: what the window "main" is granted, as permission references.
const Names& page_capability() {
  // References may overlap: core:default already reaches the default set of core:window, which
  // contains is_maximized, so that command is reached three times. Each reference must exist in
  // the manifests, or build_command_authority() throws.
  static const Names refs = {
      "core:default",
      "core:window:default",
      "core:event:default",
      "core:window:allow-start-dragging",
      "core:window:allow-minimize",
      "core:window:allow-toggle-maximize",
      "core:window:allow-internal-toggle-maximize",
      "core:window:allow-is-maximized",
      "core:window:allow-is-fullscreen",
      "core:window:allow-close",
      "core:window:allow-hide",
      "core:window:allow-set-effects",
      "notification:default",
      "updater:default",
  };
  return refs;
}

constexpr std::string_view kMainWindow = "main";

}  // namespace

// Refuses an empty pattern and one whose "[" is left open: "main[" ends at depth 1 and gives
// nothing. A "]" without an opening bracket does not count, so "main]" is accepted as ordinary
// text.
std::optional<LabelPattern> LabelPattern::compile(std::string_view pattern) {
  if (pattern.empty()) return std::nullopt;
  int depth = 0;
  for (char c : pattern) {
    if (c == '[') ++depth;
    if (c == ']' && depth > 0) --depth;
  }
  if (depth != 0) return std::nullopt;
  LabelPattern p;
  p.text_ = std::string(pattern);
  return p;
}

// The whole label has to match, so the pattern "main" accepts "main" but not "main2". With flags
// 0, "*" also matches a slash.
bool LabelPattern::matches(std::string_view label) const {
  // fnmatch needs a terminated string, which a string_view does not promise, hence the copy.
  return ::fnmatch(text_.c_str(), std::string(label).c_str(), 0) == 0;
}

// Builds the key under which grants are stored and looked up: "core:window" with "set_size" gives
// "plugin:window|set_size", and "updater" with "check" gives "plugin:updater|check".
std::string builtin_command_key(std::string_view manifest, std::string_view command) {
  std::string_view ns = manifest;
  if (ns.starts_with("core:")) ns.remove_prefix(5);
  return "plugin:" + std::string(ns) + "|" + std::string(command);
}

// Makes one manifest for each namespace, with an allow and a deny permission for every command and
// a default set that refers to permissions by identifier. The references are not checked here but
// when build_command_authority() follows them.
PermissionManifests build_permission_manifests() {
  PermissionManifests out;
  for (auto& ns : namespaces()) {
    PermissionManifest m;
    m.default_set.identifier = "default";
    // "core" has no commands of its own; its default set consists of the default sets of other
    // namespaces, written with their full names.
    if (ns.name == "core") {
      for (const char* sub : {"core:path", "core:event", "core:window", "core:webview", "core:app", "core:image",
                              "core:resources", "core:menu", "core:tray"})
        m.default_set.members.push_back(std::string(sub) + ":default");
    } else {
      m.default_set.members = allow_ids(ns.default_members);
      // This permission allows no command and carries only the URL scope, so it is added by hand
      // rather than derived from a command name.
      if (ns.name == "opener") m.default_set.members.push_back("allow-default-urls");
    }
    for (const auto& c : ns.commands) {
      // For "set_size" this adds "allow-set-size", which lists the command as allowed, and the
      // next line adds "deny-set-size", which lists it as denied.
      m.permissions.emplace("allow-" + dashed(c), Permission{"allow-" + dashed(c), {c}, {}, {}, {}});
      m.permissions.emplace("deny-" + dashed(c), Permission{"deny-" + dashed(c), {}, {c}, {}, {}});
    }
    // emplace does not replace an entry, so an extra permission needs an identifier that no
    // command's pair already uses.
    for (auto& p : ns.extra) m.permissions.emplace(p.identifier, p);
    out.emplace(ns.name, std::move(m));
  }
  return out;
}

CommandAuthority build_command_authority(const PermissionManifests& manifests) {
  // Each reference of the capability grants once every command its permission
  // (or set, followed through nested default sets) allows.
  std::map<std::string, int> grant_counts;
  // A std::function, because the lambda calls itself by name for nested sets. The nesting must not
  // form a circle, as nothing here would stop the recursion.
  std::function<void(const std::string&, const std::string&)> resolve = [&](const std::string& manifest_name,
                                                                             const std::string& id) {
    const auto m = manifests.find(manifest_name);
    // The capability is built into the program, so an unknown name is a programming error and no
    // authority is returned.
    if (m == manifests.end()) throw std::logic_error("unknown permission manifest " + manifest_name);
    if (id == "default") {
      for (const auto& member : m->second.default_set.members) {
        // A member such as "core:path:default" names another manifest, found by cutting the 8
        // characters of ":default". Any other member belongs to the manifest at hand.
        if (member.ends_with(":default"))
          resolve(member.substr(0, member.size() - 8), "default");
        else
          resolve(manifest_name, member);
      }
      return;
    }
    const auto p = m->second.permissions.find(id);
    if (p == m->second.permissions.end()) throw std::logic_error("unknown permission " + manifest_name + ":" + id);
    // Adds one for each path that leads to the command. "plugin:window|title" reaches 2, through
    // core:default and core:window:default; "plugin:window|minimize" reaches 1, through its own
    // reference.
    for (const auto& command : p->second.commands_allow) ++grant_counts[builtin_command_key(manifest_name, command)];
  };
  for (const auto& ref : page_capability()) {
    // Split at the last colon, because manifest names can contain one: "core:window:allow-close"
    // becomes "core:window" and "allow-close".
    const auto colon = ref.rfind(':');
    resolve(ref.substr(0, colon), ref.substr(colon + 1));
  }

  CommandAuthority authority;
  for (const auto& [key, count] : grant_counts) {
    auto& grants = authority.allowed[key];
    // Stores as many equal grants as there were paths to the command. Admission needs only one of
    // them to match.
    for (int i = 0; i < count; ++i) {
      auto pattern = LabelPattern::compile(kMainWindow);
      if (!pattern) throw std::logic_error("window pattern does not compile: main");
      // Bound to local content and the main window's label; the empty list adds no further labels.
      grants.push_back(CommandGrant{ContentOrigin::Local, {*pattern}, {}, std::nullopt});
    }
  }
  return authority;
}

namespace {
// The origin has to agree, and then either label is enough: a webview pattern or a window pattern
// may match. An empty pattern list matches nothing, so a grant without patterns admits nobody.
bool grant_matches(const CommandGrant& g, const CallerInfo& caller) {
  if (g.context != caller.origin) return false;
  const auto any = [](const std::vector<LabelPattern>& patterns, const std::string& label) {
    return std::any_of(patterns.begin(), patterns.end(), [&](const LabelPattern& p) { return p.matches(label); });
  };
  return any(g.webviews, caller.webview_label) || any(g.windows, caller.window_label);
}
}  // namespace

bool admit_builtin_command(const CommandAuthority& authority, std::string_view key, const CallerInfo& caller) {
  const std::string k(key);
  // Denials are examined first, so one that matches the caller outweighs any number of grants. A
  // denial for another origin or label has no effect.
  if (auto d = authority.denied.find(k); d != authority.denied.end())
    for (const auto& g : d->second)
      if (grant_matches(g, caller)) return false;
  auto a = authority.allowed.find(k);
  // A command without an entry is refused, so whatever the capability does not reach stays closed
  // to the page.
  if (a == authority.allowed.end()) return false;
  return std::any_of(a->second.begin(), a->second.end(), [&](const CommandGrant& g) { return grant_matches(g, caller); });
}

}  // namespace pallex::app
