/*
 * Checks an address or path, turns a path into a file URI and hands the result to GLib, which
 * starts the desktop's program for it. The openers of addresses and of files share launch_default
 * as their last step. Revealing a file first asks the file manager over the session bus, and falls
 * back to launch_default on the folder when no reply comes. Strings and errors that GLib allocates
 * are copied into std::string and freed before the functions return.
 */
#include "platform/opener.hpp"

#include "platform/limits.hpp"

#include <gio/gio.h>

#include <filesystem>
#include <system_error>

namespace pallex::platform {
namespace {

// Takes ownership of `error` and frees it, so the caller must not touch it afterwards. A null
// error yields `fallback`.
std::string take_message(GError* error, const char* fallback) {
  std::string m = error && error->message ? error->message : fallback;
  if (error) g_error_free(error);
  return m;
}

core::Result<void> launch_default(const std::string& uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error))
    return core::fail(take_message(error, "no application opens this address"));
  return {};
}

}  // namespace

core::Result<void> check_external_url(const std::string& url) {
  GError* error = nullptr;
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, &error);
  if (!uri) return core::fail(take_message(error, "invalid URL"));
  // The scheme belongs to `uri`, so it is copied before the unref. GLib returns it in lower case,
  // so an address starting with "HTTPS:" passes the comparison below.
  const std::string scheme = g_uri_get_scheme(uri);
  g_uri_unref(uri);
  if (scheme != "http" && scheme != "https") return core::fail("only HTTP and HTTPS URLs are supported");
  return {};
}

core::Result<void> open_external_url(const std::string& url) {
  if (auto ok = check_external_url(url); !ok) return ok;
  return launch_default(url);
}

core::Result<void> open_path_with_default_app(const std::string& path) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return core::fail(ec.message());
  // A missing file leaves `ec` clear and gets the message of its own; `ec` is set when the lookup
  // itself failed, for example on a folder that may not be searched.
  if (!std::filesystem::exists(absolute, ec)) return core::fail(ec ? ec.message() : "path does not exist: " + path);
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
  if (!uri) return core::fail("path cannot be written as a URI");
  const std::string file_uri = uri;
  g_free(uri);
  return launch_default(file_uri);
}

core::Result<void> reveal_in_file_manager(const std::string& path) {
  auto failed = [](const std::string& why) { return core::fail("reveal_item_in_dir failed: " + why); };
  if (path.empty()) return failed("empty path");
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return failed(ec.message());
  if (!std::filesystem::exists(absolute, ec)) return failed("path does not exist: " + absolute.string());

  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
  if (!uri) return failed("path cannot be written as a URI");
  const std::string item_uri = uri;
  g_free(uri);

  // The desktop's file manager selects the item; without one, open the folder.
  GError* error = nullptr;
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
    // The null entry ends the array: "^as" reads strings up to it, and the last "s" takes the
    // startup id.
    const gchar* items[] = {item_uri.c_str(), nullptr};
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, static_cast<int>(kFileManagerCallTimeout.count()),
        nullptr, &error);
    g_object_unref(bus);
    if (reply) {
      g_variant_unref(reply);
      return {};
    }
  }
  // Holds the failure of either the bus connection or the call; both lead to the folder fallback,
  // so its text is dropped.
  if (error) g_error_free(error);
  gchar* folder = g_filename_to_uri(absolute.parent_path().c_str(), nullptr, nullptr);
  const std::string folder_uri = folder ? folder : "";
  g_free(folder);
  if (auto opened = launch_default(folder_uri); !opened) return failed(opened.error().detail.value_or(""));
  return {};
}

}  // namespace pallex::platform
