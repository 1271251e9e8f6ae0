// The system clipboard through GtkClipboard. GTK may only be used on the main
// thread: a call from another thread is carried there and waited for.

#include "platform/clipboard.hpp"
#include "platform/gui/clipboard_gtk.hpp"

#include "core/utf8.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <future>

namespace pallex::platform::gui {
namespace {

// Runs the work on the thread that owns the default main context and returns its result. The owner
// itself runs it directly, since waiting for its own loop would block forever.
template <class T>
T on_main(std::function<T()> work) {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) return work();
  if (g_main_context_acquire(main)) {
    // No loop runs: this thread may act as the main thread for the call.
    T out = work();
    g_main_context_release(main);
    return out;
  }
  // The task lives on this stack and is passed by address, so this function must not return before
  // the main thread has run it. get() waits for that and rethrows an exception the work threw.
  std::packaged_task<T()> task(std::move(work));
  auto result = task.get_future();
  g_main_context_invoke(
      nullptr,
      [](gpointer p) -> gboolean {
        (*static_cast<std::packaged_task<T()>*>(p))();
        // Ends the source after one run; a packaged task cannot run twice.
        return G_SOURCE_REMOVE;
      },
      &task);
  return result.get();
}

class GtkClipboardBackend : public ClipboardBackend {
 public:
  // The work may capture the text by reference because on_main returns only after it has run.
  core::Result<void> write_text(const std::string& text) override {
    return on_main<core::Result<void>>([&]() -> core::Result<void> {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!cb) return core::fail("the clipboard cannot be opened");
      gtk_clipboard_set_text(cb, text.data(), static_cast<gint>(text.size()));
      return {};
    });
  }

  core::Result<std::string> read_text() override {
    return on_main<core::Result<std::string>>([]() -> core::Result<std::string> {
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (!cb) return core::fail("the clipboard cannot be opened");
      // The UTF-8 target as sent: the toolkit's text conversion would turn "\r\n" into "\n".
      if (GtkSelectionData* data = gtk_clipboard_wait_for_contents(cb, gdk_atom_intern_static_string("UTF8_STRING"))) {
        // A negative length means the owner did not deliver this target, while 0 is a valid empty
        // text. The bytes are copied out before the selection data is freed.
        const gint length = gtk_selection_data_get_length(data);
        const guchar* bytes = gtk_selection_data_get_data(data);
        std::string raw = length > 0 && bytes ? std::string(reinterpret_cast<const char*>(bytes), length) : "";
        const bool have = length >= 0;
        gtk_selection_data_free(data);
        if (have) return core::to_utf8_lossy(raw);
      }
      // Reached when the UTF8_STRING target gave nothing; here the toolkit tries the other text
      // formats and converts them.
      gchar* text = gtk_clipboard_wait_for_text(cb);
      if (!text) return core::fail("the clipboard holds no text");
      std::string out(text);
      g_free(text);
      return out;
    });
  }

  core::Result<void> write_png(const std::vector<std::uint8_t>& png) override {
    return on_main<core::Result<void>>([&]() -> core::Result<void> {
      GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
      GError* error = nullptr;
      if (!loader) return core::fail("no PNG decoder");
      // The image is complete only once the loader is closed, so a failed close, as with a cut-off
      // file, counts as a decoding error too.
      const bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
                      gdk_pixbuf_loader_close(loader, &error);
      if (!ok) {
        std::string message = error ? error->message : "PNG decoding failed";
        if (error) g_error_free(error);
        gdk_pixbuf_loader_close(loader, nullptr);
        g_object_unref(loader);
        return core::fail("clipboard image: " + message);
      }
      GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      // The pixbuf belongs to the loader; the clipboard takes its own reference before the loader
      // is released.
      gtk_clipboard_set_image(cb, gdk_pixbuf_loader_get_pixbuf(loader));
      g_object_unref(loader);
      return {};
    });
  }
};

}  // namespace

// gtk_init_check reports a missing display to the caller, where gtk_init would end the process.
bool init_toolkit() { return gtk_init_check(nullptr, nullptr); }

void install_gtk_clipboard() { set_clipboard_backend(std::make_shared<GtkClipboardBackend>()); }

}  // namespace pallex::platform::gui
