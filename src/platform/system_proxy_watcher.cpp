/*
 * Runs a GLib main loop on its own thread and calls back when the effective proxy snapshot differs
 * from the last one seen. The constructor stores the callback, starts the thread and waits until
 * run has connected its handlers and taken a baseline. From then on on_changed compares
 * fingerprints on that thread, which alone touches the last one, so no lock is needed. The
 * destructor quits the loop and joins.
 */
#include "platform/system_proxy_watcher.hpp"

#include <gio/gio.h>

#include <future>
#include <thread>
#include <vector>

namespace pallex::platform {
namespace {

// What a change is judged by: the snapshot as shown, and what does not read.
std::string fingerprint(const SystemProxySnapshot& s) {
  // to_json leaves passwords out, so they are added below; otherwise a change of password alone
  // would go unnoticed. The result therefore holds secrets.
  core::Json j = s.to_json();
  j["unusable"] = s.unusable;
  for (const auto* e : {&s.http, &s.https, &s.socks})
    if (*e && (*e)->password) j["passwords"].push_back(*(*e)->password);
  return core::dump_json(j);
}

}  // namespace

struct SystemProxyWatcher::State {
  Changed changed;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::string last;
  std::thread thread;

  ~State() {
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  static void on_changed(GSettings*, gchar*, gpointer self) {
    auto* s = static_cast<State*>(self);
    // The whole snapshot is taken again, whichever key changed, so a signal that leaves it the
    // same is dropped by the comparison.
    const auto snap = system_proxy_snapshot();
    auto now = fingerprint(snap);
    if (now == s->last) return;
    s->last = std::move(now);
    s->changed(snap);
  }

  void run(std::promise<void>& ready) {
    // GSettings objects deliver their signals to the context that is the thread's default when
    // they are created, so this comes first.
    g_main_context_push_thread_default(context);
    std::vector<GSettings*> watched;
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
    if (schema) {
      g_settings_schema_unref(schema);
      GSettings* root = g_settings_new("org.gnome.system.proxy");
      watched.push_back(root);
      for (const char* child : {"http", "https", "socks"}) watched.push_back(g_settings_get_child(root, child));
      for (GSettings* s : watched) g_signal_connect(s, "changed", G_CALLBACK(&State::on_changed), this);
    }
    // Taken after the handlers are connected, so no change can slip in between baseline and
    // watching.
    last = fingerprint(system_proxy_snapshot());
    ready.set_value();
    // The schema was released above, and the pointer now serves only as a flag: with nothing to
    // watch, the thread ends here.
    if (schema) g_main_loop_run(loop);
    for (GSettings* s : watched) {
      g_signal_handlers_disconnect_by_data(s, this);
      g_object_unref(s);
    }
    g_main_context_pop_thread_default(context);
  }
};

SystemProxyWatcher::SystemProxyWatcher(Changed changed) : state_(std::make_unique<State>()) {
  state_->changed = std::move(changed);
  std::promise<void> ready;
  auto started = ready.get_future();
  state_->thread = std::thread([s = state_.get(), &ready] { s->run(ready); });
  started.wait();
}

SystemProxyWatcher::~SystemProxyWatcher() {
  // Quitting before the loop runs is kept: g_main_loop_run then returns at once.
  g_main_context_invoke(
      state_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      state_->loop);
  state_->thread.join();
}

}  // namespace pallex::platform
