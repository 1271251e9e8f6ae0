/*
 * Places web views over the main view and keeps them by label. create builds a ChildView record,
 * ties it to the widget and to the policy signal, and stores it in views_; from then on GTK asks
 * on_child_position for the rectangle and WebKit asks on_decide_policy about navigations. A new
 * rectangle is therefore just stored, followed by a request for a new layout.
 * install_child_view_host has to run first: until then child_view_placement has nothing to answer
 * from.
 */
#include "platform/gui/child_views_gtk.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

namespace pallex::platform::gui {
namespace {

using core::fail;

// The record behind one widget. The widget's signal handler and object data hold its plain
// address, so it must stay in place for as long as the widget lives.
struct ChildView {
  GtkWidget* widget = nullptr;
  ViewRect rect;
  NavigationFilter filter;
};

class GtkChildViewHost : public ChildViewHost {
 public:
  explicit GtkChildViewHost(GtkOverlay* overlay) : overlay_(overlay) {
    g_signal_connect(overlay_, "get-child-position", G_CALLBACK(on_child_position), this);
  }

  core::Result<void> create(const std::string& label, const std::string& url, const ViewRect& rect,
                            NavigationFilter filter) override {
    // A label in use is refused before anything is built, so the existing view is left untouched.
    if (views_.count(label)) return fail("a webview with label `" + label + "` already exists");
    // Made with the first view and reused by later ones, so the child views of this host share one
    // context, which keeps its data in memory.
    if (!context_) context_ = webkit_web_context_new_ephemeral();
    auto view = std::make_unique<ChildView>();
    view->rect = rect;
    view->filter = std::move(filter);
    GtkWidget* widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(widget));
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    view->widget = widget;
    g_signal_connect(widget, "decide-policy", G_CALLBACK(on_decide_policy), view.get());
    // Attached before the widget joins the overlay, because on_child_position finds the rectangle
    // through this key.
    g_object_set_data(G_OBJECT(widget), kRectKey, view.get());
    // The rectangle comes from get-child-position; FILL lets the view take all of it.
    gtk_widget_set_halign(widget, GTK_ALIGN_FILL);
    gtk_widget_set_valign(widget, GTK_ALIGN_FILL);
    gtk_overlay_add_overlay(overlay_, widget);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(widget), url.c_str());
    gtk_widget_show(widget);
    // Moves the pointer, not the record, so the address given to the handlers above stays valid.
    views_[label] = std::move(view);
    return {};
  }

  bool exists(const std::string& label) override { return views_.count(label) != 0; }

  core::Result<void> set_rect(const std::string& label, const ViewRect& rect) override {
    auto* view = find(label);
    if (!view) return fail("webview not found: " + label);
    view->rect = rect;
    // The rectangle takes effect when the overlay lays out its children again and asks
    // on_child_position.
    gtk_widget_queue_resize(GTK_WIDGET(overlay_));
    return {};
  }

  core::Result<void> set_visible(const std::string& label, bool visible) override {
    auto* view = find(label);
    if (!view) return fail("webview not found: " + label);
    gtk_widget_set_visible(view->widget, visible);
    return {};
  }

  core::Result<void> close(const std::string& label) override {
    auto it = views_.find(label);
    if (it == views_.end()) return fail("webview not found: " + label);
    // The widget goes first, while the record its handlers point to still exists; erasing the
    // record frees it.
    gtk_widget_destroy(it->second->widget);
    views_.erase(it);
    return {};
  }

  core::Result<std::string> current_uri(const std::string& label) override {
    auto* view = find(label);
    if (!view) return fail("webview not found: " + label);
    const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(view->widget));
    if (!uri) return fail("the webview has no address");
    return std::string(uri);
  }

  std::optional<ChildViewPlacement> placement(const std::string& label) {
    auto* view = find(label);
    if (!view) return std::nullopt;
    // Each overlay child has a window of its own: its place is relative to the overlay.
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(view->widget, GTK_WIDGET(overlay_), 0, 0, &x, &y);
    return ChildViewPlacement{{double(x), double(y), double(gtk_widget_get_allocated_width(view->widget)),
                               double(gtk_widget_get_allocated_height(view->widget))},
                              gtk_widget_get_visible(view->widget) != FALSE};
  }

 private:
  static constexpr const char* kRectKey = "pallex-child-view";

  ChildView* find(const std::string& label) {
    auto it = views_.find(label);
    return it == views_.end() ? nullptr : it->second.get();
  }

  // Places each child view at its own rectangle (also partly outside the window).
  static gboolean on_child_position(GtkOverlay*, GtkWidget* widget, GdkRectangle* allocation, gpointer) {
    auto* view = static_cast<ChildView*>(g_object_get_data(G_OBJECT(widget), kRectKey));
    // A widget without the key is not a child view; FALSE leaves its place to the overlay.
    if (!view) return FALSE;
    allocation->x = static_cast<int>(std::lround(view->rect.x));
    allocation->y = static_cast<int>(std::lround(view->rect.y));
    // Coordinates round to the nearest pixel, and a size is at least 1: a width of 0.4 rounds to 0
    // and becomes 1, while 200.6 becomes 201.
    allocation->width = std::max(1, static_cast<int>(std::lround(view->rect.width)));
    allocation->height = std::max(1, static_cast<int>(std::lround(view->rect.height)));
    return TRUE;
  }

  // Every navigation asks the view's filter; new windows are never opened.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // FALSE leaves the remaining kind of decision, on responses, to WebKit's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* view = static_cast<ChildView*>(data);
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitURIRequest* request = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
    const char* uri = webkit_uri_request_get_uri(request);
    // A navigation needs an address and a filter that agrees; with an empty filter it is ignored.
    if (uri && view->filter && view->filter(uri))
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  GtkOverlay* overlay_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<ChildView>> views_;
};

// Keeps the concrete type beside the registered interface, because child_view_placement calls
// placement, which overrides nothing in ChildViewHost.
std::shared_ptr<GtkChildViewHost>& gtk_host() {
  static std::shared_ptr<GtkChildViewHost> host;
  return host;
}

}  // namespace

void install_child_view_host(GtkOverlay* overlay) {
  gtk_host() = std::make_shared<GtkChildViewHost>(overlay);
  set_child_view_host(gtk_host());
}

std::optional<ChildViewPlacement> child_view_placement(const std::string& label) {
  if (!gtk_host()) return std::nullopt;
  return gtk_host()->placement(label);
}

}  // namespace pallex::platform::gui
