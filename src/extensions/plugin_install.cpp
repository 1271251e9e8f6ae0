/*
 * Installs plugins, either from a gzip tar package or from a folder. A package is staged on disk,
 * checked against its signature if one came with it, listed twice with tar to vet types, sizes and
 * names, unpacked, and checked again as a tree before its one folder is accepted. A source folder
 * has its manifest id and its location checked instead. Both ways end in place_plugin, which swaps
 * the plugin in by rename. A StagingDir holds the intermediate files of one install, and the
 * signing key is shared behind a mutex.
 */
#include "extensions/plugin_install.hpp"

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/ids.hpp"
#include "core/minisign.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "extensions/limits.hpp"
#include "extensions/package_unpack.hpp"
#include "extensions/plugin_dir.hpp"
#include "platform/launcher.hpp"
#include "platform/paths.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

namespace pallex::extensions {
namespace {

using core::fail;

// Guards the text held by signing_key(); take it before calling that function.
std::mutex key_mutex;
std::string& signing_key() {
  static std::string key;
  return key;
}

// The staging folder of one install; removed with everything in it when the install ends.
class StagingDir {
 public:
  static core::Result<StagingDir> create() {
    auto data = platform::resolve_app_data_dir();
    if (!data) return fail("failed to resolve app data dir: " + core::fmt_app_error(data.error()));
    // Under the same data folder as the plugins, because place_plugin moves folders between the
    // two with rename, which does not work across file systems.
    const auto cache = *data / "plugin-cache";
    std::error_code ec;
    fs::create_directories(cache, ec);
    if (ec) return fail("failed to create " + cache.string() + ": " + core::errno_message(ec.value()));
    // A fresh name per install keeps two installs running at once out of each other's files.
    const auto dir = cache / core::new_uuid_v4("install-");
    fs::create_directories(dir, ec);
    if (ec) return fail("failed to create " + dir.string() + ": " + core::errno_message(ec.value()));
    return StagingDir(dir);
  }
  // The source is left with an empty path, so only the new owner removes the folder.
  StagingDir(StagingDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  StagingDir(const StagingDir&) = delete;
  ~StagingDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit StagingDir(fs::path p) : path_(std::move(p)) {}
  fs::path path_;
};

core::Result<core::MinisignPublicKey> load_signing_key() {
  std::string key_text;
  {
    // The lock covers only the copy; decoding and parsing work on our own text.
    std::lock_guard lock(key_mutex);
    key_text = signing_key();
  }
  const auto decoded = core::base64_decode(key_text, true);
  if (!decoded) return fail("invalid public key base64: not base64");
  if (!core::is_valid_utf8(*decoded)) return fail("public key not utf8: invalid UTF-8");
  auto key = core::parse_minisign_public_key(*decoded);
  if (!key) return fail("invalid public key: " + key.error().detail.value_or(""));
  return key;
}

core::Result<void> verify_package(std::string_view package, const std::string& signature_b64) {
  auto key = load_signing_key();
  if (!key) return std::move(key).error();
  const auto decoded = core::base64_decode(signature_b64, true);
  if (!decoded) return fail("signature is not valid base64: not base64");
  if (!core::is_valid_utf8(*decoded)) return fail("signature is not valid utf8: invalid UTF-8");
  auto sig = core::parse_minisign_signature(*decoded);
  if (!sig) return fail("malformed signature: " + sig.error().detail.value_or(""));
  // The signature is checked over the package bytes in memory, the same bytes that
  // unpack_plugin_package later inflates.
  if (auto ok = core::verify_minisign(*key, *sig, package); !ok)
    return fail("signature verification failed: " + ok.error().detail.value_or(""));
  return {};
}

// Runs tar with a fixed locale (its listing layout is read below); stdout on success.
core::Result<std::string> run_tar(const std::vector<std::string>& args, const char* failure_code) {
  auto out = platform::Launcher("tar").args(args).env("LC_ALL", "C").output();
  if (!out) return fail("archive.command_failed: tar: " + out.error().detail.value_or(""));
  if (out->status != 0) return fail(std::string(failure_code) + ": " + core::to_utf8_lossy(out->stderr_text));
  return core::to_utf8_lossy(out->stdout_text);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
  }
  return out;
}

// "<uid>/<gid>": the owner column of a listing with numeric owners, which no name can widen.
bool is_numeric_owner(const std::string& owner) {
  // "1000/1000" passes, "bob/users" and "1000" do not. Testing for the slash first matters, since
  // npos + 1 would wrap to 0.
  const auto slash = owner.find('/');
  return slash != std::string::npos && core::parse_u64(std::string_view(owner).substr(0, slash)) &&
         core::parse_u64(std::string_view(owner).substr(slash + 1));
}

// Verbose listing with numeric owners ("<mode> <uid>/<gid> <size> <date> <time>
// <name>"): regular files and folders only, and caps on count and unpacked size.
core::Result<void> check_member_types(const std::string& listing) {
  std::uint64_t total = 0;
  std::size_t members = 0;
  for (const auto& line : lines_of(listing)) {
    std::istringstream fields(line);
    // For "-rw-r--r-- 1000/1000 512 ..." mode is "-rw-r--r--", owner "1000/1000" and size "512";
    // the name, which may hold spaces, is not read here.
    std::string mode, owner, size;
    if (!(fields >> mode)) continue;
    // The first letter of the mode is the type: l (symbolic link), h (hard link) and devices are
    // refused, so only plain files and folders go on.
    if (mode.front() != '-' && mode.front() != 'd') return fail("unsupported archive member type: " + mode);
    if (++members > kPluginMaxMembers)
      return fail("plugin package has more than " + std::to_string(kPluginMaxMembers) + " members");
    fields >> owner >> size;
    const auto bytes = core::parse_u64(size);
    if (!is_numeric_owner(owner) || !bytes) return fail("unreadable archive listing line: " + line);
    total += *bytes;
    if (total > kPluginUnpackedMaxBytes)
      return fail("plugin package unpacks to more than " + std::to_string(kPluginUnpackedMaxBytes) + " bytes");
  }
  return {};
}

// Every entry under the extracted folder must really lie inside it.
core::Result<void> check_no_escape(const fs::path& extracted) {
  std::error_code ec;
  // The data folder may itself be reached through a link, so both sides of the comparison are
  // resolved.
  const auto root = fs::canonical(extracted, ec);
  if (ec) return fail("failed to resolve extraction dir: " + core::errno_message(ec.value()));
  std::vector<fs::path> stack{extracted};
  while (!stack.empty()) {
    const auto folder = stack.back();
    stack.pop_back();
    fs::directory_iterator it(folder, ec);
    if (ec) return fail("failed to read " + folder.string() + ": " + core::errno_message(ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      // canonical follows links and needs the target to exist, so a dangling link fails here.
      const auto real = fs::canonical(it->path(), ec);
      if (ec) return fail("suspicious entry " + it->path().string() + ": " + core::errno_message(ec.value()));
      // With the root at /c/extracted, /c/extracted/demo gives "demo" and passes, while /c/other
      // gives "../other" and is refused.
      const auto rel = real.lexically_relative(root);
      if (rel.empty() || *rel.begin() == "..")
        return fail("archive entry escapes extraction dir: " + it->path().string());
      // Links are checked above but not entered, so a link to a parent cannot make the walk go
      // round forever.
      if (it->is_directory(ec) && !it->is_symlink(ec)) stack.push_back(it->path());
    }
    if (ec) return fail("failed to read " + folder.string() + ": " + core::errno_message(ec.value()));
  }
  return {};
}

// The one plugin folder at the top of the extracted tree, whose manifest id is its name.
core::Result<std::string> find_plugin_folder(const fs::path& extracted) {
  std::vector<std::string> dirs;
  std::error_code ec;
  fs::directory_iterator it(extracted, ec);
  if (ec) return fail("failed to read " + extracted.string() + ": " + core::errno_message(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->is_directory(ec) || it->is_symlink(ec))
      return fail("plugin package must contain a single plugin directory (no stray top-level files)");
    dirs.push_back(it->path().filename().string());
  }
  if (dirs.size() != 1) return fail("plugin package must contain exactly one plugin directory");
  const auto& name = dirs.front();
  if (!is_valid_plugin_id(name)) return fail("invalid plugin id: " + name);
  auto manifest = read_plugin_manifest(extracted / name);
  if (!manifest) return std::move(manifest).error();
  auto id = manifest_id(*manifest);
  if (!id) return std::move(id).error();
  // read_plugin_bundle asks for the same match, so a mismatch let through here would install a
  // plugin that cannot be loaded.
  if (*id != name) return fail("plugin.json id " + *id + " does not match package directory " + name);
  return name;
}

// Copies `source` beside the installed plugins (in the staging folder), drops
// its "official" flag, then swaps it in by rename; the old version is moved
// aside and restored when the swap fails.
core::Result<void> place_plugin(const fs::path& source, const std::string& id, const StagingDir& staging) {
  auto destination = resolve_plugin_dir(id);
  if (!destination) return std::move(destination).error();
  // The copy and the flag removal happen in staging, so a failure there leaves the installed
  // version untouched.
  const auto fresh = staging.path() / "new";
  const auto previous = staging.path() / "previous";
  if (auto copied = copy_dir_recursive(source, fresh); !copied) return copied;
  if (auto stripped = strip_official_flag(fresh); !stripped) return stripped;

  std::error_code ec;
  fs::create_directories(destination->parent_path(), ec);
  if (ec) return fail("failed to create " + destination->parent_path().string() + ": " + core::errno_message(ec.value()));
  // symlink_status sees a link itself, so even a dangling link at the destination is moved aside.
  const bool had_previous = fs::exists(fs::symlink_status(*destination, ec));
  if (had_previous) {
    // A rename cannot replace a folder that has content, so the old version has to go first. After
    // a successful swap it is deleted together with the staging folder.
    fs::rename(*destination, previous, ec);
    if (ec) return fail("failed to replace " + destination->string() + ": " + core::errno_message(ec.value()));
  }
  fs::rename(fresh, *destination, ec);
  if (ec) {
    std::error_code restore_ec;
    if (had_previous) fs::rename(previous, *destination, restore_ec);
    return fail("failed to replace " + destination->string() + ": " + core::errno_message(ec.value()));
  }
  return {};
}

}  // namespace

void set_plugin_signing_key(std::string base64_key_file) {
  std::lock_guard lock(key_mutex);
  signing_key() = std::move(base64_key_file);
}

core::Json PluginInstallResult::to_json() const { return core::Json{{"id", id}, {"signed", is_signed}}; }

core::Result<void> check_archive_member_path(std::string_view raw) {
  // tar lists a folder as "demo/"; without its slash the loop below does not meet an empty last
  // piece.
  std::string_view name = raw;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (name.empty()) return {};
  const std::string shown(name);
  if (name.front() == '/') return fail("absolute path in archive: " + shown);
  // Control characters by code point: C0, DEL and the C1 range (U+0080..U+009F as UTF-8).
  for (std::size_t i = 0; i < name.size(); ++i) {
    // As a plain char, a byte from 0x80 up could be negative, count as below 0x20 and be refused
    // as a control character.
    const auto c = static_cast<unsigned char>(name[i]);
    // C2 85 is U+0085 and refused; C2 A9 is a printable sign and passes.
    const bool c1 = c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) <= 0x9F &&
                    static_cast<unsigned char>(name[i + 1]) >= 0x80;
    if (c == '\\' || c < 0x20 || c == 0x7F || c1) return fail("unsafe path in archive: " + shown);
  }
  std::string_view rest = name;
  for (;;) {
    const auto slash = rest.find('/');
    // Without a further slash the count is npos and piece is all that is left. "demo/../x" gives
    // "demo", then "..", and fails; "a..b" passes, as only a whole piece of two dots counts.
    const auto piece = rest.substr(0, slash);
    if (piece.empty()) return fail("empty path component in archive: " + shown);
    if (piece == "..") return fail("path traversal in archive: " + shown);
    if (piece.starts_with("._")) return fail("AppleDouble metadata member in archive: " + shown);
    if (piece.size() >= 2 && piece[1] == ':') return fail("drive-letter path in archive: " + shown);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return {};
}

core::Result<PluginInstallResult> install_plugin_package(std::string_view package,
                                                         const std::optional<std::string>& signature) {
  if (package.size() > kPluginPackageMaxBytes)
    return fail("plugin package too large: " + std::to_string(package.size()) + " bytes (at most " +
                std::to_string(kPluginPackageMaxBytes) + ")");
  auto staging = StagingDir::create();
  if (!staging) return std::move(staging).error();
  // run_tar lists the package from this file; unpacking uses the bytes in memory.
  const auto archive = staging->path() / "plugin.tar.gz";
  {
    std::ofstream out(archive, std::ios::binary);
    out.write(package.data(), static_cast<std::streamsize>(package.size()));
    // Flushing brings a write error, such as a full disk, into the stream state before tar reads
    // the file.
    out.flush();
    if (!out) return fail("failed to stage plugin package: " + core::errno_message(errno));
  }

  // Without a signature this step is skipped and the result has signed false; a signature that
  // does not verify ends the install.
  if (signature) {
    if (auto verified = verify_package(package, *signature); !verified)
      return fail("plugin rejected: " + core::fmt_app_error(verified.error()));
  }

  // The long listing gives types and sizes, the short one below gives names alone on their lines,
  // so no name has to be cut out of columns.
  auto verbose = run_tar({"--numeric-owner", "-tvzf", archive.string()}, "archive.list_failed");
  if (!verbose) return std::move(verbose).error();
  if (auto types = check_member_types(*verbose); !types) return std::move(types).error();
  auto names = run_tar({"-tzf", archive.string()}, "archive.list_failed");
  if (!names) return std::move(names).error();
  for (const auto& name : lines_of(*names))
    if (auto ok = check_archive_member_path(name); !ok) return std::move(ok).error();

  const auto extracted = staging->path() / "extracted";
  std::error_code ec;
  fs::create_directories(extracted, ec);
  if (ec) return fail("failed to create " + extracted.string() + ": " + core::errno_message(ec.value()));
  // Whatever the listing said, tar gets no more than the cap to unpack.
  if (auto unpacked = unpack_plugin_package(package, extracted, kPluginUnpackedMaxBytes); !unpacked)
    return std::move(unpacked).error();
  if (auto inside = check_no_escape(extracted); !inside) return std::move(inside).error();

  auto id = find_plugin_folder(extracted);
  if (!id) return std::move(id).error();
  if (auto placed = place_plugin(extracted / *id, *id, *staging); !placed) return std::move(placed).error();
  return PluginInstallResult{*id, signature.has_value()};
}

core::Result<std::string> install_plugin_from_path(const std::string& source) {
  std::error_code ec;
  if (!fs::is_directory(source, ec)) return fail("not a directory: " + source);
  auto manifest = read_plugin_manifest(source);
  if (!manifest) return std::move(manifest).error();
  auto id = manifest_id(*manifest);
  if (!id) return std::move(id).error();
  // Called for its check of the id before any staging; place_plugin works out the path again.
  auto destination = resolve_plugin_dir(*id);
  if (!destination) return std::move(destination).error();

  // Resolved, so that a link to a folder inside the plugins folder is recognised.
  const auto real_source = fs::canonical(source, ec);
  if (ec) return fail("failed to resolve " + source + ": " + core::errno_message(ec.value()));
  auto root = plugins_root_dir();
  if (!root) return std::move(root).error();
  auto real_root = fs::canonical(*root, ec);
  // Before the first install the plugins folder may not exist, and canonical fails; the plain path
  // is then compared.
  if (ec) real_root = *root;
  const auto inside = [](const fs::path& path, const fs::path& folder) {
    // For /d/plugins, /d/plugins/demo gives "demo" and is inside, /d/src gives "../src" and is
    // not; the folder itself gives "." and counts as inside.
    const auto rel = path.lexically_relative(folder);
    return !rel.empty() && *rel.begin() != "..";
  };
  if (inside(real_source, real_root)) return fail("source is already inside the plugins directory");
  // A folder that holds the plugins folder would be copied into itself.
  if (inside(real_root, real_source)) return fail("source contains the plugins directory");

  auto staging = StagingDir::create();
  if (!staging) return std::move(staging).error();
  if (auto placed = place_plugin(source, *id, *staging); !placed) return std::move(placed).error();
  return *id;
}

}  // namespace pallex::extensions
