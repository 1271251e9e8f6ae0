// The serial terminal commands through the command frame, with socat pty pairs
// as the ports.

#include "serial_pair.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace pallex {
namespace {

using core::Json;
using core::Reply;

// Only these four arguments are given; data bits, parity, stop bits and flow control are optional,
// and tests merge them in with update().
Json create_args(const std::string& path) {
  return Json{{"path", path}, {"baudRate", 115200}, {"cols", 80}, {"rows", 24}};
}

std::string error_detail(const Reply& r) {
  EXPECT_EQ(r.kind, Reply::Kind::Error) << r.value.dump();
  return r.value.value("detail", "");
}

// Waits for one event of `name` and returns its payload.
Json wait_payload(testing::TestHost& host, const std::string& name) {
  // A missing event is recorded as a failure and gives a null payload, so the test goes on without
  // reading an empty optional.
  auto ev = host.wait_event_named(name);
  EXPECT_TRUE(ev) << "no event " << name;
  return ev ? ev->payload : Json();
}

TEST(SerialCommands, LineSettingsAreCheckedInOrderBeforeAnyPortIsOpened) {
  testing::TestHost host;
  struct Case {
    Json extra;
    std::string error;
  } cases[] = {
      {{{"dataBits", 9}, {"parity", "mark"}}, "invalid dataBits 9: expected 5, 6, 7 or 8"},
      {{{"parity", "mark"}, {"stopBits", 3}}, "invalid parity mark: expected \"none\", \"odd\" or \"even\""},
      {{{"stopBits", 3}, {"flowControl", "x"}}, "invalid stopBits 3: expected 1 or 2"},
      {{{"flowControl", "RtsCts"}}, "invalid flowControl RtsCts: expected \"none\", \"software\" or \"hardware\""},
  };
  for (const auto& c : cases) {
    // The path does not exist, so an error about a setting shows that the settings were checked
    // before the port was tried.
    auto args = create_args("/nonexistent/port");
    args.update(c.extra);
    EXPECT_EQ(error_detail(host.invoke("serial_create", args)), c.error);
  }
  // With good settings the path is tried. /dev/null can be opened but is no serial line, so it is
  // refused with its own reason.
  auto bad_path = host.invoke("serial_create", create_args("/dev/null"));
  EXPECT_EQ(error_detail(bad_path), "failed to open serial port /dev/null: not a serial device");
}

TEST(SerialCommands, OutputWriteAttachAndKill) {
  testing::TestHost host;
  testing::SerialPair pair;
  auto args = create_args(pair.port_path());
  // Parity and flow control are accepted in any of these letter cases, "ODD" as well as
  // "Software".
  args.update(Json{{"parity", "ODD"}, {"flowControl", "Software"}, {"dataBits", 7}, {"stopBits", 2}});
  const auto id = host.ok("serial_create", args).get<std::string>();
  EXPECT_EQ(id.size(), 36u);

  auto again = host.invoke("serial_create", create_args(pair.port_path()));
  EXPECT_EQ(error_detail(again), "failed to open serial port " + pair.port_path() + ": the port is already in use");

  // The subscription and the recording both start before any data is sent, so both cover the
  // output from its first byte.
  host.ok("terminal_output_subscribe", {{"backendId", id}, {"consumerId", "page-1"}});
  const auto recording = host.home() / "serial.log";
  const auto recorder = host.ok("recorder_start", {{"backendId", id},
                                                   {"kind", "serial"},
                                                   {"format", "plain"},
                                                   {"path", recording.string()}});

  // The euro sign split across two reads comes out whole, once.
  pair.send("ab\xE2\x82");
  // The two bytes that begin the euro sign are held back and only "ab" is sent on. Waiting here
  // before sending the rest is what makes the port deliver them in separate reads.
  EXPECT_EQ(wait_payload(host, "serial://" + id + "/output"), "ab");
  pair.send("\xAC!");
  EXPECT_EQ(wait_payload(host, "serial://" + id + "/output"), "\xE2\x82\xAC!");
  std::string pumped;
  // How many chunks share one event is not fixed, so the data is joined until all 6 bytes are
  // there: 2 for "ab", 3 for the euro sign, 1 for "!". The break ends the loop when no event came
  // and the payload is null.
  while (pumped.size() < 6) {
    auto batch = wait_payload(host, "serial://" + id + "/chunk");
    if (!batch.is_array()) break;
    for (const auto& c : batch) pumped += c["data"].get<std::string>();
  }
  EXPECT_EQ(pumped, "ab\xE2\x82\xAC!");

  // Two chunks have arrived. Asking for those after 1 leaves out "ab" and returns just the second,
  // while headSeq already stands at 3. A running terminal has no exitCode member at all.
  auto snap = host.ok("serial_attach", {{"serialId", id}, {"afterSeq", 1}});
  EXPECT_EQ(snap["backendId"], id);
  EXPECT_EQ(snap["headSeq"], 3);
  ASSERT_EQ(snap["chunks"].size(), 1u);
  EXPECT_EQ(snap["chunks"][0]["data"], "\xE2\x82\xAC!");
  EXPECT_EQ(snap["running"], true);
  EXPECT_FALSE(snap.contains("exitCode"));

  host.ok("serial_write", {{"serialId", id}, {"data", "AT\r\n\xC3\xA9"}});
  // The 6 bytes include both line end characters and the two bytes of é, so nothing is translated
  // on the way out.
  EXPECT_EQ(pair.receive(6), "AT\r\n\xC3\xA9");
  EXPECT_EQ(host.ok("serial_resize", {{"serialId", id}, {"cols", 100}, {"rows", 40}}), nullptr);
  EXPECT_EQ(host.ok("serial_detach", {{"serialId", id}}), nullptr);
  pair.send("still");
  EXPECT_EQ(wait_payload(host, "serial://" + id + "/output"), "still") << "resize and detach leave the port alone";
  // The reader records a chunk before it hands it to the pump.
  EXPECT_EQ(wait_payload(host, "serial://" + id + "/chunk")[0]["data"], "still");
  // Stopping is sound only after the chunk event above: by then "still" is in the recording, which
  // an earlier stop could miss.
  host.ok("recorder_stop", {{"recorderId", recorder}});
  std::ifstream recorded(recording);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(recorded), {}), "ab\xE2\x82\xAC!still");

  EXPECT_EQ(host.ok("serial_kill", {{"serialId", id}}), nullptr);
  // The exit event is awaited before the next checks, so they see the terminal after its end and
  // not in the middle of closing.
  EXPECT_EQ(wait_payload(host, "serial://" + id + "/exit"), 0);
  // A killed terminal is gone for attach, write and resize, while a repeated kill or detach
  // succeeds quietly, so a page may close twice.
  for (const auto& [name, extra] : {std::pair<std::string, Json>{"serial_attach", Json::object()},
                                    {"serial_write", {{"data", "x"}}},
                                    {"serial_resize", {{"cols", 1}, {"rows", 1}}}}) {
    Json a{{"serialId", id}};
    a.update(extra);
    EXPECT_EQ(error_detail(host.invoke(name, a)), "serial port not found: " + id) << name;
  }
  EXPECT_EQ(host.ok("serial_kill", {{"serialId", id}}), nullptr);
  EXPECT_EQ(host.ok("serial_detach", {{"serialId", id}}), nullptr);

  // Once the reader let go, the port opens again.
  auto reopened = host.ok("serial_create", create_args(pair.port_path())).get<std::string>();
  host.ok("serial_kill", {{"serialId", reopened}});
  wait_payload(host, "serial://" + reopened + "/exit");
}

TEST(SerialCommands, LineHangUpEndsTheTerminalButKeepsItsOutput) {
  testing::TestHost host;
  testing::SerialPair pair;
  const auto id = host.ok("serial_create", create_args(pair.port_path())).get<std::string>();
  // The output is awaited before the line is cut, so the hang-up cannot overtake it.
  pair.send("bye");
  EXPECT_EQ(wait_payload(host, "serial://" + id + "/output"), "bye");
  pair.stop();
  EXPECT_EQ(wait_payload(host, "serial://" + id + "/exit"), 0);
  // The events are looked up without waiting, which works only because the chunks precede the exit
  // event just received.
  auto chunk_events = host.events_named("serial://" + id + "/chunk");
  ASSERT_FALSE(chunk_events.empty()) << "every chunk is emitted before the exit event";

  // Unlike a killed terminal, one whose line hung up can still be attached to until it is killed.
  // Without afterSeq the snapshot holds all the output kept, and exitCode is now present.
  auto snap = host.ok("serial_attach", {{"serialId", id}});
  EXPECT_EQ(snap["running"], false);
  EXPECT_EQ(snap["exitCode"], 0);
  ASSERT_EQ(snap["chunks"].size(), 1u);
  EXPECT_EQ(snap["chunks"][0]["data"], "bye");
  // The write finds the terminal but fails on the dead line, so the error is a write failure and
  // not "not found". Only its beginning is compared.
  EXPECT_EQ(error_detail(host.invoke("serial_write", {{"serialId", id}, {"data", "x"}})).rfind("serial write failed: ", 0),
            0u);
  host.ok("serial_kill", {{"serialId", id}});
}

TEST(SerialCommands, ListDescribesEachPort) {
  testing::TestHost host;
  // The list depends on the machine and may be empty, in which case the loop checks nothing.
  auto ports = host.ok("serial_list");
  ASSERT_TRUE(ports.is_array());
  for (const auto& p : ports) {
    ASSERT_TRUE(p.is_object());
    // The name has to come first in the object, ahead of "kind", so this relies on members keeping
    // the order in which they were added.
    EXPECT_EQ(p.begin().key(), "portName");
    EXPECT_TRUE(p["kind"] == "usb" || p["kind"] == "pci" || p["kind"] == "bluetooth" || p["kind"] == "unknown") << p;
    // Manufacturer and product belong to USB ports alone. A USB port without them passes too,
    // since nothing here demands them.
    if (p["kind"] != "usb") {
      EXPECT_FALSE(p.contains("manufacturer") || p.contains("product")) << p;
    }
  }
}

}  // namespace
}  // namespace pallex
