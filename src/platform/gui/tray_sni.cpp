// The tray icon as a StatusNotifierItem with a com.canonical.dbusmenu menu,
// both exported on the session bus under a per-process bus name. A desktop
// with a StatusNotifierWatcher shows it: the item registers with the watcher
// whenever the watcher's name appears, at start or later (a tray host that
// starts after us, or restarts). Activate (a left click) and menu "clicked"
// events come back to the application's handlers on the main thread.

#include "platform/gui/tray_sni.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <map>
#include <string>

namespace pallex::platform::gui {
namespace {

// start() compares pointers against this constant to choose an interface, so the loop there has to
// use the constant itself, not an equal string.
constexpr const char* kItemPath = "/StatusNotifierItem";
// Hosts learn this path from the item's Menu property; the same value is used to register the menu
// object and to emit LayoutUpdated.
constexpr const char* kMenuPath = "/MenuBar";
// Serves both as the bus name to watch and as the interface name in the registration call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// The order of the two interfaces matters: start() takes index 0 for the item and index 1 for the
// menu. GDBus checks incoming arguments against these signatures before on_call runs, so a type
// changed here needs the matching g_variant_get or g_variant_new format changed there too.
constexpr const char* kIntrospection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/><arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/><arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/><arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/><arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/><arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/><arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/><arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/><arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/><arg name="removedProps" type="a(ias)"/>
    </signal>
  </interface>
</node>
)XML";

// GDBus holds the raw address of this object as user data and keeps no reference to it. Its
// callbacks run in the main context of the thread that called start(), so nodes_ needs no lock as
// long as set_menu is called on that thread as well.
class StatusNotifier : public TrayIcon {
 public:
  StatusNotifier(TrayIconSettings settings, TrayHandlers handlers) : settings_(std::move(settings)), handlers_(std::move(handlers)) {}

  // Also runs after a start() that failed halfway, so a zero id or null pointer means that step
  // was never reached. The watch and the object registrations go before the connection is
  // released, because their callbacks carry this object's address.
  ~StatusNotifier() override {
    if (watch_id_) g_bus_unwatch_name(watch_id_);
    if (bus_) {
      for (guint id : registrations_) g_dbus_connection_unregister_object(bus_, id);
      if (owner_id_) g_bus_unown_name(owner_id_);
      g_object_unref(bus_);
    }
    if (info_) g_dbus_node_info_unref(info_);
  }

  // Acquires things in order and returns at the first failure without undoing anything; the
  // destructor releases what the members hold by then. Objects and menu are in place before the
  // bus name is requested, so a host that finds the name can query them at once.
  core::Result<void> start(const std::vector<TrayMenuItem>& menu) {
    GError* error = nullptr;
    // This is the process-wide shared connection, returned with a reference of our own. The
    // destructor therefore drops that reference and does not close the connection.
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) return failure("session bus", error);
    info_ = g_dbus_node_info_new_for_xml(kIntrospection, &error);
    if (!info_) return failure("tray interface", error);
    // One table serves both objects. The setter slot is null because the XML declares all
    // properties read-only.
    static const GDBusInterfaceVTable vtable = {&StatusNotifier::on_call, &StatusNotifier::on_get_property, nullptr, {}};
    for (const char* path : {kItemPath, kMenuPath}) {
      GDBusInterfaceInfo* iface = info_->interfaces[path == kItemPath ? 0 : 1];
      // A path and interface pair can be registered once per connection, and the connection is
      // shared, so a second icon alive in the same process would fail here.
      const guint id = g_dbus_connection_register_object(bus_, path, iface, &vtable, this, nullptr, &error);
      if (!id) return failure("tray object", error);
      registrations_.push_back(id);
    }
    // Builds the tree as revision 1, so the first GetLayout already has a root to answer with.
    set_layout(menu);
    // Process 4242 gets org.kde.StatusNotifierItem-4242-1; the pid keeps the names of several
    // running processes apart.
    bus_name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    owner_id_ = g_bus_own_name_on_connection(bus_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                             nullptr, nullptr);
    // Shown only where the desktop runs a watcher; without one the item still
    // answers on the bus, and it registers as soon as a watcher appears.
    watch_id_ = g_bus_watch_name_on_connection(bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &StatusNotifier::on_watcher_appeared, nullptr, this, nullptr);
    return {};
  }

  // Needs a successful start(), as it emits on bus_. The tree is replaced before the signal goes
  // out, so a host that reacts with GetLayout gets the new one. Parent 0 in the signal marks the
  // whole tree as changed. If emitting fails, the new layout stays in effect.
  core::Result<void> set_menu(const std::vector<TrayMenuItem>& menu) override {
    set_layout(menu);
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(bus_, nullptr, kMenuPath, "com.canonical.dbusmenu", "LayoutUpdated",
                                       g_variant_new("(ui)", revision_, 0), &error))
      return failure("tray menu", error);
    return {};
  }

 private:
  // The string id is the application's own and goes to menu_chosen; the bus knows the entry by its
  // integer key in nodes_. The children are such keys, in display order.
  struct Node {
    TrayMenuItem::Kind kind;
    std::string id;
    std::string label;
    std::vector<int> children;
  };

  // Takes ownership of the error: the message is copied into the result first, then the error is
  // freed, so callers must not touch it afterwards.
  static core::Result<void> failure(const char* what, GError* error) {
    std::string m = std::string(what) + ": " + (error ? error->message : "failed");
    if (error) g_error_free(error);
    return core::fail(m);
  }

  // Numbers entries depth first. For Open, More (A, B), Quit the keys are Open 1, More 2, A 3, B
  // 4, Quit 5; the root then lists 1, 2, 5 and node 2 lists 3, 4. The parent must already be in
  // nodes_, and children of an entry that is not a Submenu are ignored.
  void add_nodes(const std::vector<TrayMenuItem>& items, int parent) {
    for (const auto& item : items) {
      const int id = next_node_++;
      nodes_[id] = Node{item.kind, item.id, item.label, {}};
      nodes_[parent].children.push_back(id);
      if (item.kind == TrayMenuItem::Kind::Submenu) add_nodes(item.children, id);
    }
  }

  // Numbering restarts at 1, so an integer id has meaning only within one revision. The root under
  // key 0 must exist before add_nodes attaches the top level to it.
  void set_layout(const std::vector<TrayMenuItem>& menu) {
    nodes_.clear();
    next_node_ = 1;
    nodes_[0] = Node{TrayMenuItem::Kind::Submenu, "", "", {}};
    add_nodes(menu, 0);
    ++revision_;
  }

  // Returns a floating dictionary that the caller has to consume or sink. An unknown id gives an
  // empty dictionary, and the root carries just its submenu marker.
  GVariant* properties(int id) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    const auto it = nodes_.find(id);
    if (it != nodes_.end() && id != 0) {
      const Node& n = it->second;
      if (n.kind == TrayMenuItem::Kind::Separator) {
        g_variant_builder_add(&b, "{sv}", "type", g_variant_new_string("separator"));
      } else {
        g_variant_builder_add(&b, "{sv}", "label", g_variant_new_string(n.label.c_str()));
        g_variant_builder_add(&b, "{sv}", "enabled", g_variant_new_boolean(TRUE));
        if (n.kind == TrayMenuItem::Kind::Submenu)
          g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
      }
      g_variant_builder_add(&b, "{sv}", "visible", g_variant_new_boolean(TRUE));
    } else if (id == 0) {
      g_variant_builder_add(&b, "{sv}", "children-display", g_variant_new_string("submenu"));
    }
    return g_variant_builder_end(&b);
  }

  // A depth of 0 stops at the node itself, and 1 adds its direct children. A request of -1 keeps
  // falling to -2, -3 and so on, never meets 0, and so returns the full subtree. An unknown id
  // yields a node with no properties or children.
  GVariant* layout(int id, int depth) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    const auto it = nodes_.find(id);
    if (it != nodes_.end() && depth != 0)
      for (int child : it->second.children) g_variant_builder_add(&children, "v", layout(child, depth - 1));
    // The @ format takes over the floating dictionary, and passing the builder ends it, so neither
    // needs releasing here.
    return g_variant_new("(i@a{sv}av)", id, properties(id), &children);
  }

  GVariant* pixmaps() const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    // A missing image or a buffer of the wrong length gives an empty array. A 32 by 32 image must
    // hold 4096 bytes. The cast comes first so that the product is computed in size_t.
    if (settings_.image && settings_.image->rgba.size() == std::size_t(settings_.image->width) * settings_.image->height * 4) {
      // ARGB32 in network byte order.
      std::string argb(settings_.image->rgba.size(), '\0');
      const auto& px = settings_.image->rgba;
      // Moves alpha from last to first: the RGBA bytes 10, 20, 30, 255 become 255, 10, 20, 30.
      // Writing single bytes makes the result independent of the machine's byte order.
      for (std::size_t i = 0; i + 3 < px.size(); i += 4) {
        argb[i] = static_cast<char>(px[i + 3]);
        argb[i + 1] = static_cast<char>(px[i]);
        argb[i + 2] = static_cast<char>(px[i + 1]);
        argb[i + 3] = static_cast<char>(px[i + 2]);
      }
      // Copies the data, so argb may go out of scope while the variant lives on.
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", static_cast<gint>(settings_.image->width),
                            static_cast<gint>(settings_.image->height), bytes);
    }
    return g_variant_builder_end(&b);
  }

  // Passes on clicks on plain items alone. Other event names, unknown ids, separators and
  // submenus, the root among them, are dropped silently.
  void menu_event(int id, const char* event) {
    if (std::string(event) != "clicked") return;
    const auto it = nodes_.find(id);
    if (it == nodes_.end() || it->second.kind != TrayMenuItem::Kind::Item) return;
    const std::string item_id = it->second.id;  // the handler may rebuild the menu
    if (handlers_.menu_chosen) handlers_.menu_chosen(item_id);
  }

  // Calls the unique name of the owner that just appeared, so the message reaches that very
  // instance. start() requests our bus name before it sets up the watch, so the request is sent
  // ahead of this registration. The reply is not looked at.
  static void on_watcher_appeared(GDBusConnection* bus, const gchar*, const gchar* owner, gpointer user) {
    auto* self = static_cast<StatusNotifier*>(user);
    g_dbus_connection_call(bus, owner, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", self->bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
                           nullptr, nullptr, nullptr);
  }

  // Handles both interfaces by method name alone, which works because they share no method name; a
  // new method must keep it so. A branch has to complete the invocation exactly once, and that
  // call gives up ownership of it.
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer user) {
    auto* self = static_cast<StatusNotifier*>(user);
    const std::string m = method;
    if (m == "Activate") {
      // Replying before the handler runs keeps the host from waiting on whatever the application
      // does.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (self->handlers_.activated) self->handlers_.activated();
    } else if (m == "ContextMenu" || m == "SecondaryActivate" || m == "Scroll") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "GetLayout") {
      gint parent = 0, depth = -1;
      // The null skips the list of wanted property names without allocating anything for it.
      g_variant_get(params, "(ii^a&s)", &parent, &depth, nullptr);
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u@(ia{sv}av))", self->revision_, self->layout(parent, depth)));
    } else if (m == "GetGroupProperties") {
      GVariantIter* ids = nullptr;
      g_variant_get(params, "(ai^a&s)", &ids, nullptr);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      gint id;
      while (g_variant_iter_next(ids, "i", &id)) g_variant_builder_add(&b, "(i@a{sv})", id, self->properties(id));
      g_variant_iter_free(ids);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &b));
    } else if (m == "GetProperty") {
      gint id = 0;
      const gchar* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      GVariant* props = self->properties(id);
      // Unwraps the inner variant and returns a reference of its own, so the value outlives props
      // and has to be unreferenced after the reply.
      GVariant* value = g_variant_lookup_value(props, name, nullptr);
      // The dictionary is still floating because nothing consumed it; sinking and then
      // unreferencing frees it.
      g_variant_unref(g_variant_ref_sink(props));
      if (!value) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no such property");
        return;
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (m == "Event") {
      gint id = 0;
      const gchar* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      // The event string is borrowed from params, which may go away with the invocation once the
      // reply is sent, so it is copied first.
      const std::string e = event;
      g_dbus_method_invocation_return_value(invocation, nullptr);
      self->menu_event(id, e.c_str());
    } else if (m == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      // Holds copies of all events, because the borrowed strings may not outlive the reply and the
      // handlers run after it.
      std::vector<std::pair<int, std::string>> taken;
      gint id;
      const gchar* event;
      GVariant* data;
      guint32 ts;
      while (g_variant_iter_next(events, "(i&svu)", &id, &event, &data, &ts)) {
        taken.emplace_back(id, event);
        // The v format hands out a new reference on each round, unlike the borrowed string.
        g_variant_unref(data);
      }
      g_variant_iter_free(events);
      // The null stands for an empty array, so no id errors are reported.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", nullptr));
      for (const auto& [i, e] : taken) self->menu_event(i, e.c_str());
    } else if (m == "AboutToShow") {
      // No refresh is needed on opening, as set_menu announces its changes through LayoutUpdated.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (m == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", nullptr, nullptr));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "unknown method");
    }
  }

  static GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar* iface, const gchar* name,
                                   GError**, gpointer user) {
    auto* self = static_cast<StatusNotifier*>(user);
    const std::string p = name;
    // The interface is checked first because both declare a Status property, with different
    // values.
    if (std::string(iface) == "com.canonical.dbusmenu") {
      if (p == "Version") return g_variant_new_uint32(3);
      if (p == "TextDirection") return g_variant_new_string("ltr");
      if (p == "Status") return g_variant_new_string("normal");
      if (p == "IconThemePath") return g_variant_new_strv(nullptr, 0);
      return nullptr;
    }
    if (p == "Category") return g_variant_new_string("ApplicationStatus");
    if (p == "Id") return g_variant_new_string(self->settings_.id.c_str());
    if (p == "Title") return g_variant_new_string(self->settings_.tooltip.c_str());
    if (p == "Status") return g_variant_new_string("Active");
    if (p == "WindowId") return g_variant_new_int32(0);
    if (p == "IconName") return g_variant_new_string("");
    if (p == "IconPixmap") return self->pixmaps();
    if (p == "ToolTip")
      return g_variant_new("(s@a(iiay)ss)", "", self->pixmaps(), self->settings_.tooltip.c_str(), "");
    if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);  // a left click activates, the menu is for the right
    if (p == "Menu") return g_variant_new_object_path(kMenuPath);
    // The branches cover all properties in the XML, so this is reached only if one is added there
    // without a branch here.
    return nullptr;
  }

  TrayIconSettings settings_;
  TrayHandlers handlers_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  std::vector<guint> registrations_;
  guint owner_id_ = 0;
  guint watch_id_ = 0;
  // Kept as a member because registration needs it again whenever a watcher appears.
  std::string bus_name_;
  // Key 0 is the root; the other keys are handed out by add_nodes.
  std::map<int, Node> nodes_;
  int next_node_ = 1;
  // Rises with each layout, even an identical one, so hosts can tell a newer tree from the one
  // they hold.
  guint32 revision_ = 0;
};

}  // namespace

// The caller must keep the returned pointer, since dropping the last reference takes the item off
// the bus.
core::Result<std::shared_ptr<TrayIcon>> create_status_notifier(const TrayIconSettings& settings,
                                                               const std::vector<TrayMenuItem>& menu,
                                                               TrayHandlers handlers) {
  auto icon = std::make_shared<StatusNotifier>(settings, std::move(handlers));
  // On failure the local pointer is the sole owner, so returning destroys the icon and releases
  // whatever start() had acquired.
  if (auto started = icon->start(menu); !started) return started.error();
  return std::shared_ptr<TrayIcon>(icon);
}

}  // namespace pallex::platform::gui
