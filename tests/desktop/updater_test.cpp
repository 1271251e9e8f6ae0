#include "core/base64.hpp"
#include "desktop/limits.hpp"
#include "desktop/update/release_manifest.hpp"
#include "desktop/update/updater.hpp"
#include "https_fixture.hpp"
#include "support/files.hpp"
#include "support/minisign_keys.hpp"
#include "support/test_host.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

namespace pallex::desktop {
namespace {

using core::Json;
using namespace std::chrono_literals;

TEST(ReleaseManifest, DatesVersionsAndMissingFields) {
  struct DateCase {
    std::string in, out;  // out empty: refused
  } dates[] = {
      {"2025-01-09T07:05:03Z", "2025-01-09T07:05:03Z"},
      {"2024-03-05T08:09:10.123+02:00", "2024-03-05T08:09:10Z"},  // the offset is neither applied nor shown
      {"0999-12-31T23:59:59-11:30", "0999-12-31T23:59:59Z"},
      {"2024-02-30T00:00:00Z", ""},
      {"2024-03-05 08:09Z", ""},
      {"yesterday", ""},
  };
  for (const auto& d : dates) {
    auto f = format_pub_date(d.in);
    if (d.out.empty()) {
      ASSERT_FALSE(f.ok()) << d.in;
      EXPECT_EQ(f.error().detail, "invalid value for `pub_date`: " + d.in);
    } else {
      EXPECT_EQ(f.ok() ? *f : f.error().detail.value_or(""), d.out) << d.in;
    }
  }

  auto newer = [](const char* a, const char* b) { return compare_versions(*parse_version(a), *parse_version(b)) > 0; };
  EXPECT_TRUE(newer("0.10.0", "0.9.9"));
  EXPECT_TRUE(newer("v1.0.0", "1.0.0-beta.2"));
  EXPECT_TRUE(newer("1.0.1", "1.0"));
  EXPECT_FALSE(newer("0.8.1", "0.8.1"));
  EXPECT_FALSE(newer("0.8.0", "0.8.1"));
  EXPECT_FALSE(parse_version("1..2"));
  EXPECT_FALSE(parse_version("latest"));

  const auto one = parse_release_manifest(R"({"version":"1.0.0","url":"https://h/a","signature":"s"})", "linux-x86_64");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->url, "https://h/a");
  EXPECT_FALSE(one->pub_date);
  struct Case {
    std::string manifest, error;
  } cases[] = {
      {R"({"version":"1","platforms":{"linux-x86_64":{"signature":"s"}}})",
       "the `url` field was not set on the updater response"},
      {R"({"version":"1","platforms":{"linux-x86_64":{"url":"https://h/a"}}})",
       "the `signature` field was not set on the updater response"},
      {R"({"version":"1","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "the platform linux-x86_64 was not found on the updater response"},
      {R"({"version":"1","pub_date":"soon","url":"u","signature":"s"})", "invalid value for `pub_date`: soon"},
  };
  for (const auto& c : cases) {
    auto r = parse_release_manifest(c.manifest, "linux-x86_64");
    EXPECT_EQ(r.ok() ? "ok" : r.error().detail.value_or(""), c.error) << c.manifest;
  }
}

// The updater against a local HTTPS server, with a temporary copy of an
// executable that the update replaces and a restart hook that runs it.
class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_timing().update_restart_delay = 10ms;
    executable = work / "bin" / "pallex";
    std::filesystem::create_directories(executable.parent_path());
    std::ofstream(executable) << "#!/bin/sh\necho old\n";
    ::chmod(executable.c_str(), 0755);
    configure();
  }
  void TearDown() override {
    desktop_timing() = DesktopTiming{};
    set_updater_settings({});
  }

  void configure(const std::string& endpoint_path = "/latest.json") {
    UpdaterSettings s;
    s.endpoint = server.url(endpoint_path);
    s.public_key_base64 = core::base64_encode(keys.public_key_file());
    s.current_version = "0.8.1";
    s.executable = executable;
    s.https.ca_file = server.ca_file();
    s.restart = [this](const std::filesystem::path& exe) -> core::Result<void> {
      // Run what was installed, as the restart would.
      auto out = platform::Launcher(exe.string()).output();
      restarted_with = out ? out->stdout_text : "did not start";
      if (hold_restart) hold_restart->get_future().wait();
      return restart_result;
    };
    set_updater_settings(std::move(s));
  }

  // Publishes `program` as version `version`, signed by `signer`.
  void publish(const std::string& version, const std::string& program, const testing::MinisignKeys& signer,
               const std::string& url_path = "/app.bin", const std::string& trusted_comment = "release") {
    server.put("app.bin", program);
    Json manifest{{"version", version},
                  {"notes", "fixes"},
                  {"pub_date", "2025-01-09T07:05:03+01:00"},
                  {"platforms",
                   {{"linux-x86_64",
                     {{"url", url_path.starts_with("http") ? url_path : server.url(url_path)},
                      {"signature", core::base64_encode(signer.sign(program, trusted_comment))}}}}}};
    server.put("latest.json", manifest.dump());
  }

  Json run_job(const std::string& op) {
    host.ok("update_download_and_install", {{"opId", op}});
    auto done = host.wait_event_named("update://" + op + "/done");
    return done ? done->payload : Json("no done event");
  }
  bool leftovers() const {
    for (const auto& e : std::filesystem::directory_iterator(executable.parent_path()))
      if (e.path().filename().string().starts_with(".pallex-update-")) return true;
    return false;
  }

  testing::TestHost host;
  testing::TempDir work;
  testing::HttpsServer server;
  testing::MinisignKeys keys;
  std::filesystem::path executable;
  std::string restarted_with;
  core::Result<void> restart_result = core::fail("the test hook does not replace the process");
  std::optional<std::promise<void>> hold_restart;
  const std::string new_program = "#!/bin/sh\necho new\n";
};

TEST_F(UpdaterTest, CheckRepliesWithTheNewerReleaseOrNull) {
  publish("0.8.1", new_program, keys);
  EXPECT_EQ(host.ok("update_check"), nullptr);
  publish("0.9.0", new_program, keys);
  EXPECT_EQ(host.ok("update_check"), (Json{{"version", "0.9.0"},
                                           {"currentVersion", "0.8.1"},
                                           {"pubDate", "2025-01-09T07:05:03Z"},
                                           {"notes", "fixes"}}));
  server.put("latest.json", R"({"version":"1.0.0","url":"https://x/y","signature":"s"})");
  EXPECT_EQ(host.ok("update_check"),
            (Json{{"version", "1.0.0"}, {"currentVersion", "0.8.1"}, {"pubDate", nullptr}, {"notes", nullptr}}));
  configure("/missing.json");
  EXPECT_THAT(host.invoke("update_check").value["detail"].get<std::string>(), ::testing::StartsWith("updater check: "));
}

TEST_F(UpdaterTest, ANewerSignedReleaseReplacesTheExecutableAndRestartsIt) {
  // Served without Content-Length: the total is unknown.
  publish("0.9.0", new_program, keys, "/nolength/app.bin");
  restart_result = {};  // a hook that returns at all did not replace the process
  host.ok("update_install_and_restart", {{"opId", "u1"}});
  auto done = host.wait_event_named("update://u1/done");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->payload, (Json{{"ok", true}}));
  const auto progress = host.events_named("update://u1/progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().payload, (Json{{"bytesCompleted", new_program.size()}, {"bytesTotal", nullptr}}));
  EXPECT_EQ(testing::read_file(executable), new_program);
  // The hook ran the new program; since it returned, the restart is reported as failed.
  auto failed_restart = host.wait_event_named("update://u1/done");
  ASSERT_TRUE(failed_restart);
  EXPECT_EQ(restarted_with, "new\n");
  EXPECT_EQ(failed_restart->payload["ok"], false);
  EXPECT_FALSE(leftovers());

  publish("0.9.1", new_program + "#2\n", keys);
  EXPECT_EQ(run_job("u2")["ok"], true);
  EXPECT_EQ(host.events_named("update://u2/progress").back().payload["bytesTotal"], new_program.size() + 3);
}

TEST_F(UpdaterTest, RefusedUpdatesLeaveTheExecutableAlone) {
  testing::MinisignKeys stranger;
  const std::string old = testing::read_file(executable);
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string error_start;
  } cases[] = {
      {"no newer release", [&] { publish("0.8.1", new_program, keys); }, "error.fallback: no update available"},
      {"bad signature",
       [&] {
         publish("0.9.0", new_program, keys);
         server.put("app.bin", new_program + "tampered");
       },
       "error.fallback: download_and_install failed: signature verification failed: signature does not match the data"},
      {"wrong key", [&] { publish("0.9.0", new_program, stranger); },
       "error.fallback: download_and_install failed: signature verification failed: signature key id "},
      {"signature made for another version", [&] { publish("0.9.0", new_program, keys, "/app.bin", "version:0.8.5"); },
       "error.fallback: download_and_install failed: the signature was made for version 0.8.5, not 0.9.0"},
      {"http download", [&] { publish("0.9.0", new_program, keys, "http://127.0.0.1:9/app.bin"); },
       "error.fallback: download_and_install failed: only https addresses are allowed: http://127.0.0.1:9/app.bin"},
      {"missing download", [&] { publish("0.9.0", new_program, keys, "/absent.bin"); },
       "error.fallback: download_and_install failed: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    c.setup();
    const std::string op = "r" + std::to_string(n++);
    const auto done = run_job(op);
    EXPECT_EQ(done["ok"], false) << c.what;
    EXPECT_THAT(done.value("error", ""), ::testing::StartsWith(c.error_start)) << c.what;
    EXPECT_EQ(testing::read_file(executable), old) << c.what;
    EXPECT_FALSE(leftovers()) << c.what;
    EXPECT_TRUE(restarted_with.empty()) << c.what;
  }
  EXPECT_TRUE(host.events_named("update://r0/progress").empty()) << "no update: no progress";
}

TEST_F(UpdaterTest, HttpEndpointsAndAnUnwritableFolderAreRefused) {
  UpdaterSettings s;
  s.endpoint = "http://127.0.0.1:9/latest.json";
  s.public_key_base64 = core::base64_encode(keys.public_key_file());
  s.current_version = "0.8.1";
  set_updater_settings(s);
  EXPECT_EQ(host.invoke("update_check").value["detail"],
            "updater init: the update endpoint must be an https address: http://127.0.0.1:9/latest.json");

  // The executable's folder is a file here: nothing can be written beside it.
  std::ofstream(work / "file") << "x";
  executable = work / "file" / "pallex";
  configure();
  publish("0.9.0", new_program, keys);
  EXPECT_THAT(run_job("w").value("error", ""),
              ::testing::StartsWith("error.fallback: download_and_install failed: the folder of the executable is not writable"));
}

TEST_F(UpdaterTest, ASecondInstallWhileOneRunsIsRefused) {
  publish("0.9.0", new_program, keys);
  hold_restart.emplace();
  host.ok("update_download_and_install", {{"opId", "first"}});
  auto first_done = host.wait_event_named("update://first/done");
  ASSERT_TRUE(first_done);
  EXPECT_EQ(first_done->payload["ok"], true);  // now waiting in its restart
  EXPECT_EQ(run_job("second"), (Json{{"ok", false},
                                     {"error", "error.fallback: download_and_install failed: another update is "
                                               "already being installed"}}));
  hold_restart->set_value();
  auto restart_failed = host.wait_event_named("update://first/done");
  ASSERT_TRUE(restart_failed);
  EXPECT_EQ(restart_failed->payload,
            (Json{{"ok", false}, {"error", "error.fallback: restart failed: the test hook does not replace the process"}}));
}

}  // namespace
}  // namespace pallex::desktop
