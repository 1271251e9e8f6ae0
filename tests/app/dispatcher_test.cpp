/*
 * Checks that the command table, the handlers the program declares and the replies of the
 * dispatcher agree. The table fixes each name and its mode; declared commands are matched to it by
 * name and then counted against the number reported as built. The later tests send calls through a
 * test host: names outside the table get no reply, names in the table without a handler get an
 * error, and a command that has one answers or refuses its arguments.
 */
#include "app/command_table.hpp"
#include "app/dispatcher.hpp"
#include "app/subsystems.hpp"

#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <set>

namespace pallex::app {
namespace {

using core::Json;
using core::Reply;

TEST(CommandTable, HasEveryCommandOnceWithItsMode) {
  std::set<std::string_view> names;
  int sync = 0, async = 0;
  for (const auto& e : command_table()) {
    // Inserting a name that is already in the set reports false, which is how a duplicate is
    // caught.
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    (e.mode == core::CommandMode::Sync ? sync : async)++;
  }
  // The totals are pinned: 96 synchronous and 79 asynchronous commands make 175. Adding, removing
  // or changing the mode of a command means updating them.
  EXPECT_EQ(names.size(), 175u);
  EXPECT_EQ(sync, 96);
  EXPECT_EQ(async, 79);
  for (const char* s : {"store_read", "pty_write", "sftp_upload", "transfer_start", "fsop_cancel", "plugin_list"})
    EXPECT_EQ(names.count(s), 1u) << s;
}

// Every declared command is in the table with the table's mode, once, with
// the handler its mode runs.
TEST(Dispatcher, EveryDeclaredCommandAgreesWithTheTable) {
  const auto declared = all_commands();
  std::set<std::string_view> names;
  for (const auto& command : declared) {
    EXPECT_TRUE(names.insert(command.name).second) << "declared twice: " << command.name;
    const auto* e = std::find_if(command_table().begin(), command_table().end(),
                                 [&](const TableEntry& t) { return t.name == command.name; });
    // The search result must not be read when nothing was found, so the failure is recorded and
    // the loop moves on to the next command.
    if (e == command_table().end()) {
      ADD_FAILURE() << "declared but not in the table: " << command.name;
      continue;
    }
    // A synchronous command may have either a direct or a deferring handler; an asynchronous one
    // needs its async handler.
    EXPECT_EQ(command.mode, e->mode) << command.name;
    EXPECT_TRUE(command.mode == core::CommandMode::Sync ? bool(command.sync) || bool(command.deferring)
                                                        : bool(command.async))
        << command.name;
  }
  const auto built = built_command_count();
  EXPECT_EQ(built, names.size());
  std::cout << "[ commands ] " << built << " of " << kCommandCount << " commands are built\n";
  ::testing::Test::RecordProperty("built_commands", static_cast<int>(built));
}

TEST(Dispatcher, UnknownNamesGetNoReplyAndChangeNothing) {
  testing::TestHost host;
  EXPECT_FALSE(host.try_invoke("no_such_command", Json::object()).has_value());
  // Names are compared with case, so this does not reach store_read.
  EXPECT_FALSE(host.try_invoke("Store_Read", Json::object()).has_value());
  EXPECT_FALSE(host.try_invoke("", Json::object()).has_value());
  EXPECT_TRUE(host.events().empty());
  EXPECT_FALSE(std::filesystem::exists(host.data_dir()));
}

TEST(Dispatcher, CommandsNotBuiltYetSaySoAsAnError) {
  testing::TestHost host;
  for (const auto& e : command_table()) {
    // Commands with a handler are skipped, so this loop covers fewer names as more are built and
    // checks nothing once all are.
    if (find_command(e.name)) continue;
    const Reply r = host.invoke(std::string(e.name), Json::object());
    ASSERT_EQ(r.kind, Reply::Kind::Error) << e.name;
    EXPECT_EQ(r.value, (Json{{"code", "error.fallback"},
                             {"detail", "command `" + std::string(e.name) + "` is not available yet"}}));
  }
}

TEST(Dispatcher, FileOperationCancelRepliesNullForAnyOpId) {
  testing::TestHost host;
  const Reply r = host.invoke("file_operation_cancel", Json{{"opId", "nobody-has-this"}});
  EXPECT_EQ(r.kind, Reply::Kind::Ok);
  EXPECT_EQ(r.value, Json(nullptr));
  // Without opId the call is refused before the operation is looked at, and the value is a plain
  // text instead of an object with a code.
  EXPECT_EQ(host.invoke("file_operation_cancel", Json::object()).value,
            "invalid args `opId` for command `file_operation_cancel`: command file_operation_cancel missing required key opId");
}

}  // namespace
}  // namespace pallex::app
