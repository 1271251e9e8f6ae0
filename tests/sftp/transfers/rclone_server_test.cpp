// The queue against `rclone serve sftp`, an SFTP server that refuses a write
// at any offset but the end of what the handle has written: a resumed upload
// is sent again from its start, once, and says so; a paused folder upload
// completes all the same; downloads resume from their partials.
#include "fixtures/rclone_sftp.hpp"
#include "queue_fixture.hpp"
#include "sftp/transfers/engines/partial_files.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "support/files.hpp"

#include <map>

namespace pallex::sftp::testing {
namespace {

using pallex::testing::read_file;

class TransferQueueOverRclone : public TransferQueueOverSsh {
 protected:
  std::shared_ptr<ssh::SshSession> connect() override {
    const std::string& key = rclone_.host_public_key();
    return ssh::testing::open_password_session(rclone_.address(), rclone_.port(), key.substr(key.find(' ') + 1),
                                               rclone_.dir().path(), rclone_.user(), rclone_.password());
  }
  Json results_of(const std::string& id) { return host_.ok("transfer_results", {{"transferId", id}}); }
  // Resumes a paused transfer with no rate limit, its earlier events forgotten.
  void resume_unlimited(const std::string& id) {
    host_.clear_events();
    limit_rate(0);
    host_.ok("transfer_resume", {{"transferId", id}});
  }

  // Serves this machine's folders, so the remote paths are the local ones.
  pallex::testing::RcloneSftpFixture rclone_{"/"};
};

TEST_F(TransferQueueOverRclone, APausedUploadThatCannotResumeIsSentAgainFromItsStartAndSaysSo) {
  const std::uint64_t size = 4 * 1024 * 1024;
  const std::string bytes = random_bytes(size, 31);
  write_file(local("up.bin"), bytes);
  limit_rate(4'000'000);
  const std::string up = upload(local("up.bin"), remote("up.bin"));
  pause_after(up, 1024 * 1024);
  const std::uint64_t held = fs::file_size(partial_path(*lookup_transfer(up), remote("up.bin")));
  resume_unlimited(up);
  const Json end = ending(up);
  stopped(up);
  EXPECT_EQ(end, (Json{{"transferred", size}, {"total", size}, {"done", true}}));
  EXPECT_TRUE(read_file(remote("up.bin")) == bytes);
  const Json results = results_of(up);
  ASSERT_EQ(results.size(), 1u) << results;
  EXPECT_EQ(results[0], (Json{{"path", local("up.bin")}, {"target", remote("up.bin")}, {"outcome", "completed"},
                              {"message", "the server refused to resume at byte " + std::to_string(held) +
                                              " (remote write failed: Failure: Illegal seek); sent again from the start"}}));
}

TEST_F(TransferQueueOverRclone, APausedFolderUploadCompletesEachResumedFileSentAgainFromItsStart) {
  const fs::path tree = local_dir_.path() / "tree";
  std::map<std::string, std::string> want;
  for (int i = 0; i < 6; ++i) {
    const std::string rel = (i % 2 ? "sub/" : "") + std::string("f") + std::to_string(i) + ".bin";
    want[rel] = random_bytes(700 * 1024 + i, 40 + unsigned(i));
    fs::create_directories((tree / rel).parent_path());
    write_file(tree / rel, want[rel]);
  }
  limit_rate(3'000'000);
  const std::string root = remote("up");
  const std::string id =
      start("upload_dir", {{"localPath", tree.string()}, {"remotePath", root}, {"presentation", Json::object()}});
  pause_after(id, 1024 * 1024);
  resume_unlimited(id);
  const Json end = ending(id);
  stopped(id);
  EXPECT_EQ(end.value("done", false), true) << end;
  EXPECT_FALSE(end.contains("error")) << end;
  for (const auto& [rel, bytes] : want) EXPECT_TRUE(read_file(fs::path(root) / rel) == bytes) << rel;
  // The pause's own records ("skipped", "paused"), then one for each file sent again.
  std::size_t resent = 0;
  for (const auto& r : results_of(id)) {
    if (r["outcome"] == "skipped" && r["message"] == "error.fallback: paused") continue;
    EXPECT_EQ(r["outcome"], "completed") << r;
    EXPECT_TRUE(r["message"].get<std::string>().ends_with("; sent again from the start")) << r;
    ++resent;
  }
  EXPECT_GT(resent, 0u) << "a file the pause left half sent was sent again";
  for (const auto& e : fs::recursive_directory_iterator(root))
    EXPECT_FALSE(is_partial_name(e.path().filename().string())) << "no partial is left: " << e.path();
}

TEST_F(TransferQueueOverRclone, APausedDownloadResumes) {
  const std::uint64_t size = 4 * 1024 * 1024;
  const std::string bytes = random_bytes(size, 32);
  write_file(remote("src.bin"), bytes);
  limit_rate(4'000'000);
  const std::string down = download(remote("src.bin"), local("copy.bin"));
  pause_after(down, 1024 * 1024);
  resume_unlimited(down);
  EXPECT_EQ(ending(down)["done"], true);
  stopped(down);
  EXPECT_TRUE(read_file(local("copy.bin")) == bytes);
}

}  // namespace
}  // namespace pallex::sftp::testing
