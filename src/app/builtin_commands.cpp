/*
 * Answers the page's built-in window, app, event and notification commands from a table of
 * handlers keyed by the full command name. A call is looked up by exact key and handed the
 * arguments, context, window and page events; small factories make the handlers that differ only
 * in an action, a state field or a constant. Bad arguments, a missing window and unknown commands
 * come back as failed results. The table itself holds no per-call state.
 */
#include "app/builtin_commands.hpp"

#include "app/page_events.hpp"
#include "core/events.hpp"

#include <functional>
#include <map>

namespace pallex::app {
namespace {

using core::Json;
using Result = core::Result<Json>;
using Handler = std::function<Result(const Json& args, const AppContext&, ShellWindow&, PageEvents&)>;

// Gives null when `args` is not an object or lacks the key; a key holding JSON null still gives a
// pointer. The pointer refers into `args` and must not outlive it.
const Json* arg(const Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

// Success guarantees a string, so callers can use get<std::string>() on the result without
// checking its type again.
Result string_arg(const Json& args, const char* key) {
  const Json* v = arg(args, key);
  if (!v || !v->is_string()) return core::fail(std::string("missing or invalid argument `") + key + "`");
  return *v;
}

// The handler keeps the bare pointer for as long as the table lives, so `action` must be a string
// literal or last equally long.
Handler window_action(const char* action) {
  return [action](const Json&, const AppContext&, ShellWindow& w, PageEvents&) -> Result {
    if (!w.act(action)) return core::fail("window not found: main");
    return Json(nullptr);
  };
}

// Asks the window for its state on each call, so `pick` sees current values; an empty state is
// reported as a missing window.
Handler window_fact(std::function<Json(const Json& state)> pick) {
  return [pick](const Json&, const AppContext&, ShellWindow& w, PageEvents&) -> Result {
    auto state = w.state();
    if (!state) return core::fail("window not found: main");
    return pick(*state);
  };
}

// `field` must be a key of the window's state, since at() throws on an absent one. Like the action
// names, it is kept as a bare pointer.
Handler window_flag(const char* field) {
  return window_fact([field](const Json& s) { return s.at(field); });
}

// Returns a copy of the same value on each call and ignores arguments and window, so it answers
// even when the window is gone.
Handler fixed(Json value) {
  return [value](const Json&, const AppContext&, ShellWindow&, PageEvents&) -> Result { return value; };
}

Result emit_from_page(const Json& args, PageEvents& events) {
  auto name = string_arg(args, "event");
  if (!name) return name;
  // The name is checked before the event is passed on, so page_emitted gets no name that
  // is_valid_event_name rejects. An absent payload is sent as null.
  if (!core::is_valid_event_name(name->get<std::string>())) return core::fail("invalid event name");
  const Json* payload = arg(args, "payload");
  events.page_emitted(name->get<std::string>(), payload ? *payload : Json(nullptr));
  return Json(nullptr);
}

const std::map<std::string, Handler, std::less<>>& handlers() {
  // Built on the first call and never freed, so no destructor runs at exit while a late call might
  // still use it. std::less<> allows lookup by string_view without making a string.
  static const auto* table = new std::map<std::string, Handler, std::less<>>{
      {"plugin:window|minimize", window_action("minimize")},
      {"plugin:window|toggle_maximize", window_action("toggle_maximize")},
      {"plugin:window|internal_toggle_maximize", window_action("toggle_maximize")},
      {"plugin:window|start_dragging", window_action("start_dragging")},
      {"plugin:window|close", window_action("close")},
      {"plugin:window|hide", window_action("hide")},
      {"plugin:window|is_maximized", window_flag("maximized")},
      {"plugin:window|is_minimized", window_flag("minimized")},
      {"plugin:window|is_visible", window_flag("visible")},
      {"plugin:window|is_focused", window_flag("focused")},
      {"plugin:window|is_fullscreen", window_flag("fullscreen")},
      {"plugin:window|is_decorated", window_flag("decorated")},
      {"plugin:window|is_resizable", window_flag("resizable")},
      {"plugin:window|title", window_flag("title")},
      {"plugin:window|scale_factor", window_flag("scale")},
      {"plugin:window|inner_size",
       window_fact([](const Json& s) { return Json{{"width", s["width"]}, {"height", s["height"]}}; })},
      {"plugin:window|get_all_windows", fixed(Json::array({"main"}))},
      {"plugin:app|name",
       [](const Json&, const AppContext& c, ShellWindow&, PageEvents&) -> Result { return Json(c.package_info.name); }},
      {"plugin:app|version",
       [](const Json&, const AppContext& c, ShellWindow&, PageEvents&) -> Result { return Json(c.config.version); }},
      {"plugin:app|identifier",
       [](const Json&, const AppContext& c, ShellWindow&, PageEvents&) -> Result { return Json(c.config.identifier); }},
      {"plugin:app|shell_version",
       [](const Json&, const AppContext& c, ShellWindow&, PageEvents&) -> Result { return Json(c.config.version); }},
      {"plugin:app|supports_multiple_windows", fixed(false)},
      {"plugin:event|listen",
       [](const Json& a, const AppContext&, ShellWindow&, PageEvents& e) -> Result {
         auto name = string_arg(a, "event");
         if (!name) return name;
         // The value from listen goes back to the page, which has to present an id as `eventId` to
         // unlisten.
         return Json(e.listen(name->get<std::string>()));
       }},
      {"plugin:event|unlisten",
       [](const Json& a, const AppContext&, ShellWindow&, PageEvents& e) -> Result {
         auto name = string_arg(a, "event");
         if (!name) return name;
         const Json* id = arg(a, "eventId");
         // Only non-negative integers pass: 7 is accepted, while -1, 7.0 and "7" are refused
         // before the conversion to 64 bits.
         if (!id || !id->is_number_unsigned()) return core::fail("missing or invalid argument `eventId`");
         e.unlisten(name->get<std::string>(), id->get<std::uint64_t>());
         return Json(nullptr);
       }},
      {"plugin:event|emit",
       [](const Json& a, const AppContext&, ShellWindow&, PageEvents& e) { return emit_from_page(a, e); }},
      // One window: every target is the page itself.
      {"plugin:event|emit_to",
       [](const Json& a, const AppContext&, ShellWindow&, PageEvents& e) { return emit_from_page(a, e); }},
      {"plugin:notification|is_permission_granted", fixed(true)},
      {"plugin:notification|request_permission", fixed("granted")},
      {"plugin:notification|permission_state", fixed("granted")},
      {"plugin:notification|notify",
       [](const Json& a, const AppContext&, ShellWindow& w, PageEvents&) -> Result {
         const Json* options = arg(a, "options");
         // Fields may be nested or flat: {"options": {"title": "x"}} and {"title": "x"} give the
         // same notification. If `options` is present, fields beside it are ignored.
         const Json& o = options ? *options : a;
         const Json* title = arg(o, "title");
         if (!title || !title->is_string()) return core::fail("a notification needs a title");
         const Json* body = arg(o, "body");
         // The body is optional, and one that is not a string is treated as empty instead of
         // failing the command.
         w.notify(title->get<std::string>(), body && body->is_string() ? body->get<std::string>() : "");
         return Json(nullptr);
       }},
  };
  return *table;
}

}  // namespace

// An unknown key gives a failure naming the command, so the page can tell an unsupported call from
// one with bad arguments.
core::Result<Json> run_builtin_command(std::string_view key, const Json& args, const AppContext& context,
                                       ShellWindow& window, PageEvents& events) {
  auto it = handlers().find(key);
  if (it == handlers().end()) return core::fail("unsupported: " + std::string(key) + " is not available in this shell");
  return it->second(args, context, window, events);
}

}  // namespace pallex::app
