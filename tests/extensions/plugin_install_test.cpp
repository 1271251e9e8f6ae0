/*
 * Drives plugin installation from outside: a package is built with python's tarfile, sent as bytes
 * through the host's install command, and then both the reply and the folders on disk are checked.
 * The signing key is set through a free function and not on the host, so the fixture sets it
 * before each test and replaces it afterwards. One test skips the command and calls the unpacking
 * step directly, which lets it choose a small byte cap, and one installs from a folder. A refusal
 * is judged by its error text and by what it left on disk.
 */
#include "core/base64.hpp"
#include "extensions/package_unpack.hpp"
#include "extensions/plugin_install.hpp"
#include "plugin_fixture.hpp"
#include "support/minisign_keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace pallex::extensions {
namespace {

using core::Json;
using testing::TestHost;
using testing::write_text;

using testing::error_text;

class PluginInstallTest : public ::testing::Test {
 protected:
  // The key pair is a member of the fixture, so a signature made with keys.sign matches the key
  // set here. This has to run before an install that carries a signature.
  void SetUp() override { set_plugin_signing_key(core::base64_encode(keys.public_key_file())); }
  void TearDown() override { set_plugin_signing_key(""); }

  // A package made by python's tarfile from a list of members (see make_package.py).
  std::string package(const Json& members) {
    // Every call writes to this same path. Tests can hold several packages at once only because
    // the bytes are read back and returned as a string.
    const auto out = work / "package.tar.gz";
    auto made = platform::Launcher("python3").args({PALLEX_MAKE_PACKAGE, out.string(), members.dump()}).output();
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here
    // and the code goes on to read whatever is at the path.
    EXPECT_TRUE(made && made->status == 0) << (made ? made->stderr_text : "python3 not started");
    return testing::read_file(out);
  }
  static Json plugin(const std::string& id, const std::string& manifest = "") {
    // Folder name and manifest text are separate inputs, so a test can make them disagree.
    // plugin("demo") gives demo, demo/plugin.json with {"id":"demo"} and demo/main.js; a second
    // argument replaces only the manifest.
    return Json::array({{{"name", id}, {"type", "dir"}},
                        {{"name", id + "/plugin.json"}, {"data", manifest.empty() ? R"({"id":")" + id + R"("})" : manifest}},
                        {{"name", id + "/main.js"}, {"data", "run()"}}});
  }
  static Json with(Json members, Json extra) {
    // The extra members go to the end, so in a package with a bad member the good ones come first,
    // and a refusal has to cover them as well.
    for (auto& m : extra) members.push_back(m);
    return members;
  }
  core::Reply install(const std::string& bytes, std::optional<std::string> sig = std::nullopt) {
    // An archive is not valid UTF-8 text, so it travels as a binary value and not as a JSON
    // string. The sig key is left out altogether for an unsigned install.
    Json a{{"data", Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()))}};
    if (sig) a["sig"] = core::base64_encode(*sig);
    return host.invoke("plugin_install_from_bytes", a);
  }
  bool staging_left() const {
    // A cache folder that was never made counts as nothing left. The exists check has to come
    // first, because is_empty throws on a missing path.
    const auto cache = host.data_dir() / "plugin-cache";
    return std::filesystem::exists(cache) && !std::filesystem::is_empty(cache);
  }
  std::filesystem::path root() const { return testing::plugins_root(host); }

  // gtest builds a new fixture object for each test, so installed plugins, packages and keys do
  // not carry over from one test to the next.
  TestHost host;
  testing::TempDir work;
  testing::MinisignKeys keys;
};

TEST_F(PluginInstallTest, UnsignedAndSignedPackagesInstallAndSayWhichTheyWere) {
  const auto bytes = package(plugin("demo"));
  EXPECT_EQ(install(bytes).value, (Json{{"id", "demo"}, {"signed", false}}));
  EXPECT_EQ(host.ok("plugin_read_bundle", {{"id", "demo"}})["source"], "run()");
  // The same bytes go in again over the folder just installed, so this also covers replacing a
  // plugin by itself; the signed field differs only because a signature came with the call.
  EXPECT_EQ(install(bytes, keys.sign(bytes)).value, (Json{{"id", "demo"}, {"signed", true}}));
  EXPECT_FALSE(staging_left());
}

TEST_F(PluginInstallTest, BadSignaturesAreRefusedBeforeAnythingIsUnpacked) {
  const auto bytes = package(plugin("demo"));
  // A second key pair whose public half is never set as the signing key. The refusal names the key
  // id, while the right key over other bytes is refused for the data.
  testing::MinisignKeys stranger;
  struct Case {
    const char* what;
    std::string sig, error_start;
  } cases[] = {
      {"other bytes", keys.sign(bytes + "x"),
       "plugin rejected: error.fallback: signature verification failed: signature does not match the data"},
      {"another key", stranger.sign(bytes), "plugin rejected: error.fallback: signature verification failed: signature key id "},
      {"not a signature", "just text", "plugin rejected: error.fallback: malformed signature: "},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(error_text(install(bytes, c.sig)), ::testing::StartsWith(c.error_start)) << c.what;
    EXPECT_FALSE(std::filesystem::exists(root() / "demo")) << c.what;
  }
  // The install helper encodes any signature it is given, so text that is not base64 can only be
  // sent by invoking the command directly.
  auto not_base64 = host.invoke("plugin_install_from_bytes",
                                {{"data", Json::binary(std::vector<std::uint8_t>(bytes.begin(), bytes.end()))}, {"sig", "%%"}});
  EXPECT_EQ(error_text(not_base64), "plugin rejected: error.fallback: signature is not valid base64: not base64");
  EXPECT_FALSE(staging_left());
}

TEST_F(PluginInstallTest, UnsafeOrMalformedPackagesAreRefused) {
  // Each case takes a package that would install and puts in one fault: an extra member, another
  // manifest or another folder name. The size cases use zeros, which compress well: 300 << 20 is
  // 314572800 bytes unpacked, yet the package sent stays small.
  struct Case {
    const char* what;
    Json members;
    std::string error_start;
  } cases[] = {
      {"symlink", with(plugin("demo"), Json::array({{{"name", "demo/l"}, {"type", "symlink"}, {"target", "/etc"}}})),
       "unsupported archive member type: l"},
      {"hardlink", with(plugin("demo"), Json::array({{{"name", "demo/h"}, {"type", "hardlink"}, {"target", "demo/main.js"}}})),
       "unsupported archive member type: h"},
      {"fifo", with(plugin("demo"), Json::array({{{"name", "demo/f"}, {"type", "fifo"}}})),
       "unsupported archive member type: p"},
      {"dot-dot", with(plugin("demo"), Json::array({{{"name", "demo/../escape.js"}, {"data", "x"}}})),
       "path traversal in archive: demo/../escape.js"},
      {"absolute", with(plugin("demo"), Json::array({{{"name", "/demo/abs.js"}, {"data", "x"}}})),
       "absolute path in archive: /demo/abs.js"},
      {"newline", with(plugin("demo"), Json::array({{{"name", "demo/a\nb"}, {"data", "x"}}})), "unsafe path in archive: "},
      {"AppleDouble", with(plugin("demo"), Json::array({{{"name", "demo/._main.js"}, {"data", "x"}}})),
       "AppleDouble metadata member in archive: demo/._main.js"},
      {"drive letter", with(plugin("demo"), Json::array({{{"name", "demo/c:/x"}, {"data", "x"}}})),
       "drive-letter path in archive: demo/c:/x"},
      {"two folders", with(plugin("demo"), plugin("other")), "plugin package must contain exactly one plugin directory"},
      {"stray file", with(plugin("demo"), Json::array({{{"name", "README"}, {"data", "x"}}})),
       "plugin package must contain a single plugin directory (no stray top-level files)"},
      {"id mismatch", plugin("demo", R"({"id":"other"})"), "plugin.json id other does not match package directory demo"},
      {"bad folder name", plugin("Demo"), "invalid plugin id: Demo"},
      {"no id", plugin("demo", R"({"name":"x"})"), "plugin.json missing \"id\""},
      {"too big unpacked", with(plugin("demo"), Json::array({{{"name", "demo/big"}, {"zeros", 300 << 20}}})),
       "plugin package unpacks to more than "},
      // A listing with owner names would show this one's size as "1".
      {"too big behind an owner name with a space",
       with(plugin("demo"), Json::array({{{"name", "demo/big"}, {"zeros", 257 << 20}, {"uname", "x 1 y"}}})),
       "plugin package unpacks to more than "},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(error_text(install(package(c.members))), ::testing::StartsWith(c.error_start)) << c.what;
    // Also holds for the cases whose demo folder is faultless by itself, such as two folders or a
    // stray file: a package goes in whole or not at all.
    EXPECT_FALSE(std::filesystem::exists(root() / "demo")) << c.what;
    EXPECT_FALSE(std::filesystem::exists(host.data_dir() / "escape.js")) << c.what;
  }
  // The command lists the archive before it unpacks, so bytes that are no archive fail at the
  // listing. Given straight to unpack_plugin_package in the next test, the same bytes fail with
  // ArchiveExtractFailed.
  EXPECT_EQ(install("not a gzip").value["code"], "archive.list_failed");
  EXPECT_FALSE(staging_left());
}

// Whatever a listing said, tar is given no more than the cap: past it, tar is
// stopped and what it wrote stays below the cap.
TEST_F(PluginInstallTest, UnpackingStopsAtTheCapWhateverTheListingSaid) {
  // The big member has 1048576 bytes. The first cap below, 64 << 10 or 65536, is a sixteenth of
  // that; the second, 2 << 20 or 2097152, has room for it and the two small files.
  const auto bytes = package(with(plugin("demo"), Json::array({{{"name", "demo/big"}, {"zeros", 1 << 20}}})));
  const auto small = work / "small";
  std::filesystem::create_directories(small);
  auto stopped = unpack_plugin_package(bytes, small, 64 << 10);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().detail, "plugin package unpacked more than 65536 bytes: unpacking stopped");
  // Adds up all regular files found, the small ones too, since the cap is for the whole package.
  // The sum may be lower than the cap, so it is not compared for equality.
  std::uint64_t written = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(small))
    if (e.is_regular_file()) written += e.file_size();
  EXPECT_LE(written, 64u << 10);

  // A new folder, so that files from the stopped run cannot make the checks below pass.
  const auto whole = work / "whole";
  std::filesystem::create_directories(whole);
  ASSERT_TRUE(unpack_plugin_package(bytes, whole, 2 << 20));
  EXPECT_EQ(std::filesystem::file_size(whole / "demo" / "big"), 1u << 20);
  EXPECT_EQ(testing::read_file(whole / "demo" / "main.js"), "run()");
  auto not_gzip = unpack_plugin_package("not a gzip", whole, 2 << 20);
  ASSERT_FALSE(not_gzip);
  EXPECT_EQ(not_gzip.error().code, core::AppErrorCode::ArchiveExtractFailed) << core::fmt_app_error(not_gzip.error());
}

TEST_F(PluginInstallTest, OfficialFlagIsStrippedAndAReplacementDropsOldFiles) {
  install(package(with(plugin("demo"), Json::array({{{"name", "demo/old.txt"}, {"data", "v1"}}}))));
  ASSERT_TRUE(std::filesystem::exists(root() / "demo" / "old.txt"));
  // Written without spaces on purpose. Taking out the official key means writing the manifest
  // anew, which shows in the two-space indentation expected below.
  const std::string compact = R"({"id":"demo","official":true,"name":"Demo"})";
  EXPECT_EQ(install(package(plugin("demo", compact))).value["id"], "demo");
  EXPECT_FALSE(std::filesystem::exists(root() / "demo" / "old.txt"));
  EXPECT_EQ(testing::read_file(root() / "demo" / "plugin.json"), "{\n  \"id\": \"demo\",\n  \"name\": \"Demo\"\n}");

  // The odd spacing and the last newline would not survive parsing and writing, so equal bytes
  // prove that a manifest without the flag is not rewritten.
  const std::string untouched = "{ \"id\" : \"demo\" }\n";
  install(package(plugin("demo", untouched)));
  EXPECT_EQ(testing::read_file(root() / "demo" / "plugin.json"), untouched) << "left byte for byte";

  // A failed install leaves the installed version as it was.
  EXPECT_FALSE(install(package(plugin("demo", R"({"id":"nope"})"))).value.is_null());
  // The refused package had the folder demo but the id nope. The text is still that of the install
  // before it, so the old version is not removed until the new one has passed its checks.
  EXPECT_EQ(testing::read_file(root() / "demo" / "plugin.json"), untouched);
}

TEST_F(PluginInstallTest, InstallFromPathCopiesPlainFilesOnlyAndRefusesItsOwnFolders) {
  const auto src = work / "src";
  // The flag is false here and still has to go: the manifest expected at the end holds the id
  // alone.
  write_text(src / "plugin.json", R"({"id":"local","official":false})");
  write_text(src / "lib" / "a.js", "a");
  std::filesystem::create_symlink("/etc/passwd", src / "link");
  // Opening a fifo for reading blocks until a writer comes, so a copy that opened it would hang
  // this test.
  ASSERT_EQ(::mkfifo((src / "fifo").c_str(), 0600), 0);
  // The source folder is named src, yet the plugin lands in local: for a folder the manifest id
  // decides the name, whereas a package needs both to agree.
  EXPECT_EQ(host.ok("plugin_install_from_path", {{"src", src.string()}}), "local");
  EXPECT_EQ(testing::read_file(root() / "local" / "lib" / "a.js"), "a");
  // symlink_status looks at the entry itself and not at its target, so a copied link would be seen
  // as a link.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root() / "local" / "link")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(root() / "local" / "fifo")));
  EXPECT_EQ(testing::read_file(root() / "local" / "plugin.json"), "{\n  \"id\": \"local\"\n}");

  auto from = [&](const std::filesystem::path& p) {
    return error_text(host.invoke("plugin_install_from_path", {{"src", p.string()}}));
  };
  EXPECT_EQ(from(root() / "local"), "source is already inside the plugins directory");
  // With a valid manifest in the data folder, the refusal below can only come from the plugins
  // folder lying inside the source.
  write_text(host.data_dir() / "plugin.json", R"({"id":"whole-data"})");
  EXPECT_EQ(from(host.data_dir()), "source contains the plugins directory");
  EXPECT_EQ(from(work / "missing"), "not a directory: " + (work / "missing").string());
  write_text(work / "bad" / "plugin.json", R"({"id":"Bad"})");
  EXPECT_EQ(from(work / "bad"), "invalid plugin id: Bad");
}

}  // namespace
}  // namespace pallex::extensions
