/*
 * Drives the store_read and store_write commands through a TestHost and checks both the replies
 * and what ends up in config.json under the host's data folder. Each test creates its own host
 * before anything else, because the commands and the folder paths come from it. A written document
 * can be seen as the exact text store_read returns, as the file on disk, and as the parsed value
 * from stored_config(); the tests pin down where these agree and where they part. The failure
 * tests put a file or folder in the way and check which step the error detail names.
 */
#include "app/store.hpp"

#include "support/files.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace pallex::app {
namespace {

using core::Json;
using core::Reply;

TEST(Store, ReadWithoutFileGivesEmptyObjectAndCreatesPrivateFolder) {
  testing::TestHost host;
  EXPECT_EQ(host.ok("store_read"), "{}");
  struct stat st {};
  ASSERT_EQ(::stat(host.data_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Store, WriteThenReadIsByteExactAndPrivate) {
  testing::TestHost host;
  // The uneven spacing, the key order (z before a) and the two-byte UTF-8 character would not
  // survive parsing and printing again, so equality here proves the text is stored as given.
  const std::string doc = "{\n  \"z\": 1,\n  \"a\": [ \"\xc3\xa9\" ]   \n}\n";
  EXPECT_EQ(host.ok("store_write", {{"json", doc}}), Json(nullptr));
  EXPECT_EQ(host.ok("store_read"), doc);
  const auto path = host.data_dir() / "config.json";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(host.data_dir() / "config.json.tmp"));
  EXPECT_EQ(stored_config(), Json::parse(doc));
}

TEST(Store, TextThatIsNotJsonIsStoredButLeavesStoredConfigAlone) {
  testing::TestHost host;
  host.ok("store_write", {{"json", R"({"before": true})"}});
  // The command accepts this text and replaces the file, while stored_config() stays at the last
  // text that parsed.
  host.ok("store_write", {{"json", "not json {"}});
  EXPECT_EQ(host.ok("store_read"), "not json {");
  EXPECT_EQ(stored_config(), (Json{{"before", true}}));
}

// The observer hears of a new document only once the application is up, and
// only when the text was JSON.
TEST(Store, ObserverHearsOfJsonWrittenOnceTheApplicationIsUp) {
  testing::TestHost host;
  std::vector<Json> heard;
  set_stored_config_observer([&](const Json& doc) { heard.push_back(doc); });
  host.ok("store_write", {{"json", "[1]"}});
  mark_application_up();
  host.ok("store_write", {{"json", "not json"}});
  host.ok("store_write", {{"json", "[2]"}});
  // The observer refers to the local vector, so it must be taken out before the test returns; a
  // later write in this process would otherwise call into a dead object.
  set_stored_config_observer({});
  // "[1]" came before the mark and "not json" does not parse, which leaves [2] as the single
  // document heard.
  EXPECT_EQ(heard, std::vector<Json>{Json::array({2})});
}

TEST(Store, MissingArgumentLeavesFileUntouched) {
  testing::TestHost host;
  host.ok("store_write", {{"json", "[1]"}});
  const Reply r = host.invoke("store_write", Json::object());
  // A bad argument has its own reply kind, and its value is a plain string rather than an object
  // with code and detail.
  EXPECT_EQ(r.kind, Reply::Kind::ArgError);
  EXPECT_EQ(r.value, "invalid args `json` for command `store_write`: command store_write missing required key json");
  EXPECT_EQ(testing::read_file(host.data_dir() / "config.json"), "[1]");
}

// A save writes a new file and renames it into place: a reader that holds the
// old file (here a hard link to it) keeps the old text whole.
TEST(Store, ASaveReplacesTheFileAndLeavesAReaderTheOldText) {
  testing::TestHost host;
  const auto path = host.data_dir() / "config.json";
  host.ok("store_write", {{"json", R"({"old": true})"}});
  const auto reader = host.data_dir() / "reader.json";
  std::filesystem::create_hard_link(path, reader);
  host.ok("store_write", {{"json", R"({"new": true})"}});
  EXPECT_EQ(testing::read_file(path), R"({"new": true})");
  EXPECT_EQ(testing::read_file(reader), R"({"old": true})");
  // The old file had two names, config.json and reader.json. After the rename config.json names a
  // new file with one link; writing in place would leave the count at 2.
  EXPECT_EQ(std::filesystem::hard_link_count(path), 1u);
}

TEST(Store, FailedRenameKeepsOldFileAndRemovesTemporary) {
  testing::TestHost host;
  // A non-empty folder in place of config.json makes the rename fail.
  std::filesystem::create_directories(host.data_dir() / "config.json" / "keep");
  const Reply r = host.invoke("store_write", {{"json", "{}"}});
  ASSERT_EQ(r.kind, Reply::Kind::Error);
  EXPECT_EQ(r.value["code"], "error.fallback");
  EXPECT_TRUE(r.value["detail"].get<std::string>().starts_with("failed to rename ")) << r.value;
  EXPECT_FALSE(std::filesystem::exists(host.data_dir() / "config.json.tmp"));
  EXPECT_TRUE(std::filesystem::exists(host.data_dir() / "config.json" / "keep"));
}

TEST(Store, InvalidUtf8AndUnresolvableFolderAreReported) {
  testing::TestHost host;
  std::filesystem::create_directories(host.data_dir());
  // The byte 0xff cannot occur in UTF-8, so the read must fail. The temporary stream closes at the
  // end of this statement, so the file is complete before the command runs.
  std::ofstream(host.data_dir() / "config.json", std::ios::binary) << "{\"a\":\"\xff\"}";
  const Reply bad = host.invoke("store_read");
  ASSERT_EQ(bad.kind, Reply::Kind::Error);
  EXPECT_TRUE(bad.value["detail"].get<std::string>().starts_with("failed to read " +
                                                                   (host.data_dir() / "config.json").string()));

  // A file where the data folder's parent should be: the folder cannot be created.
  std::filesystem::remove_all(host.home().path() / "data");
  std::ofstream(host.home().path() / "data") << "x";
  const Reply blocked = host.invoke("store_read");
  ASSERT_EQ(blocked.kind, Reply::Kind::Error);
  EXPECT_TRUE(blocked.value["detail"].get<std::string>().starts_with("failed to create ")) << blocked.value;
}

}  // namespace
}  // namespace pallex::app
