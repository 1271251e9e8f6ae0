// Importing Host blocks from an OpenSSH client configuration: what each block
// gives, compared with what the OpenSSH client itself resolves (`ssh -G`), and
// the command as the page invokes it with HOME in a temporary folder.
#include "ssh/config_import/ssh_config_import.hpp"
#include "support/temp_dir.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace pallex::ssh {
namespace {

using core::Json;
using pallex::testing::TempDir;
using pallex::testing::TestHost;
namespace fs = std::filesystem;

// Gathers each entry's to_json() in the order the parser returned it, so one comparison covers the
// number of entries, their order and their members. The explicit array lets text without any Host
// block compare equal to [].
Json parsed(const std::string& text) {
  Json out = Json::array();
  for (const auto& e : parse_ssh_config_text(text)) out.push_back(e.to_json());
  return out;
}

TEST(SshConfigImport, WhatEachBlockGives) {
  const struct {
    const char* what;
    std::string text;
    const char* expected;
  } cases[] = {
      {"comments only", "# nothing\n   # here\n\n", "[]"},
      {"two patterns, hostname and port",
       "Host a b\n  HostName 10.0.0.2\n  Port 2200\n",
       R"([{"alias":"a","aliases":["a","b"],"host":"10.0.0.2","port":2200,"lineStart":1,"lineEnd":3}])"},
      {"no hostname: the alias is the host; a bare Host line is unnamed; a lone Host line ends on itself",
       "Host a\nUser u\nHost\n",
       R"([{"alias":"a","aliases":["a"],"host":"a","username":"u","lineStart":1,"lineEnd":2},
           {"alias":"unnamed","aliases":[],"host":"unnamed","lineStart":3,"lineEnd":3}])"},
      {"quoted pattern with a space", "Host \"my server\" other\n",
       R"([{"alias":"my server","aliases":["my server","other"],"host":"my server","lineStart":1,"lineEnd":1}])"},
      {"ports that do not read", "Host a\nPort abc\nHost b\nPort 70000\nHost c\nPort -1\nHost d\nPort 22x\n",
       R"([{"alias":"a","aliases":["a"],"host":"a","lineStart":1,"lineEnd":2},
           {"alias":"b","aliases":["b"],"host":"b","lineStart":3,"lineEnd":4},
           {"alias":"c","aliases":["c"],"host":"c","lineStart":5,"lineEnd":6},
           {"alias":"d","aliases":["d"],"host":"d","lineStart":7,"lineEnd":8}])"},
      {"the first value of every keyword wins",
       "Host a\nHostName one\nHostName two\nUser u1\nUser u2\nPort 1\nPort 2\n"
       "IdentityFile /k1\nIdentityFile /k2\nProxyJump j1\nProxyJump j2\n",
       R"([{"alias":"a","aliases":["a"],"host":"one","port":1,"username":"u1","identityFile":"/k1",
            "proxyJump":"j1","lineStart":1,"lineEnd":11}])"},
      {"keywords in any case, = between keyword and value, quoted values",
       "HOST a\nhostNAME=h.example\nPort = 2022\nUSER \"the user\"\nIdentityFile=\"/k s\"\n",
       R"([{"alias":"a","aliases":["a"],"host":"h.example","port":2022,"username":"the user",
            "identityFile":"/k s","lineStart":1,"lineEnd":5}])"},
      {"a Match section contributes nothing and ends the block before it",
       "Host a\nUser ua\nMatch host x\nUser leaked\nHostName leaked\nHost b\nPort 7\n",
       R"([{"alias":"a","aliases":["a"],"host":"a","username":"ua","lineStart":1,"lineEnd":2},
           {"alias":"b","aliases":["b"],"host":"b","port":7,"lineStart":6,"lineEnd":7}])"},
      {"directives before the first Host are ignored; unknown keywords extend the block",
       "User top\nHostName top\nHost a\nForwardAgent yes\n\n",
       R"([{"alias":"a","aliases":["a"],"host":"a","lineStart":3,"lineEnd":4}])"},
      {"comments after a value, also inside quotes; CR line ends",
       "Host a # first\r\nHostName host.example # primary\r\nUser \"u#x\"\r\n",
       R"([{"alias":"a","aliases":["a"],"host":"host.example","username":"\"u","lineStart":1,"lineEnd":3}])"},
      {"a value continued over lines is joined with one space and spans them",
       "Host a\nHostName one\\\n  two\\\n  three\nUser u\n",
       R"([{"alias":"a","aliases":["a"],"host":"one two three","username":"u","lineStart":1,"lineEnd":5}])"},
      {"a continuation running off the end of the file still counts", "Host a\\\n b\\",
       R"([{"alias":"a","aliases":["a","b"],"host":"a","lineStart":1,"lineEnd":2}])"},
      {"wildcard blocks are imported like any other", "Host *\nUser all\n",
       R"([{"alias":"*","aliases":["*"],"host":"*","username":"all","lineStart":1,"lineEnd":2}])"},
  };
  // The expected text is parsed too, so its line breaks and indentation do not matter. EXPECT lets
  // the remaining cases run after one fails, and c.what names the failing one.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), Json::parse(c.expected)) << c.what;
}

// What `ssh -G -F file alias` resolves: its "key value" lines; only the first
// line of a repeated key (identityfile) is kept.
std::map<std::string, std::string> ssh_resolves(const fs::path& file, const std::string& alias) {
  // -F makes the client read this file in place of the user's own configuration. The single quotes
  // keep the shell from splitting or expanding the path and alias, so neither may contain a single
  // quote. stderr is merged in so that the client's complaint shows up in the failure message
  // below.
  const std::string command = "ssh -G -F '" + file.string() + "' '" + alias + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // The output is read to its end before pclose, which waits for the client and returns its exit
  // status. A failure is recorded without stopping, and whatever keys were printed are still
  // returned.
  EXPECT_EQ(::pclose(pipe), 0) << out;
  std::map<std::string, std::string> keys;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    const auto space = line.find(' ');
    // Splitting at the first space only keeps spaces in the value: "identityfile /keys/with space"
    // gives the value "/keys/with space". emplace leaves a key that is already there alone, which
    // is what keeps the first line of a repeated key.
    if (space != std::string::npos) keys.emplace(line.substr(0, space), line.substr(space + 1));
  }
  return keys;
}

// The expected values come from the ssh program found on the PATH, so this test needs one
// installed.
TEST(SshConfigImport, ImportsTheHostThatTheOpenSshClientReaches) {
  const std::string snippets[] = {
      "Host a b\n  HostName 127.0.0.5\n  Port 2200\n  User alice\n  IdentityFile /keys/a\n  ProxyJump j1\n",
      // Repeated keywords: the client takes the first of each.
      "Host dup\nHostName first.example\nHostName second.example\nUser u1\nUser u2\nPort 1022\nPort 2022\n"
      "IdentityFile /keys/first\nIdentityFile /keys/second\nProxyJump hop1\nProxyJump hop2\n",
      // "=" separators, quotes, comments and keywords in any case.
      "host eq\nHOSTNAME=eq.example\nport = 2201\nUser=\"bob\"\nidentityfile \"/keys/with space\" # note\n"
      "Proxyjump = j3\n",
      // A Match section between blocks does not reach either.
      "Host m1\nUser one\nMatch host nothing-matches\nUser two\nHost m2\nHostName m2.example\n",
  };
  TempDir dir;
  for (const auto& text : snippets) {
    const fs::path file = dir / "config";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // ssh opens the file. All snippets share one path, and trunc removes what the previous one
    // left there.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    const auto entries = parse_ssh_config_text(text);
    // Without this an empty result would pass, since the loop below would have nothing to compare.
    ASSERT_FALSE(entries.empty()) << text;
    for (const auto& e : entries) {
      SCOPED_TRACE(text + "alias " + e.alias);
      // Not const, because operator[] is used below; it adds an empty value for a key the client
      // did not print.
      auto ssh = ssh_resolves(file, e.alias);
      EXPECT_EQ(e.host, ssh["hostname"]);
      // The client prints a port even when the block sets none, while the entry leaves it empty.
      // For "m1" the comparison is therefore 22 with 22.
      EXPECT_EQ(e.port.value_or(22), std::stoi(ssh["port"]));
      // For a block without User, such as "m2", the client prints the local login name, which the
      // entry does not carry, so there is nothing to compare.
      if (e.username) {
        EXPECT_EQ(*e.username, ssh["user"]);
      }
      // Without an IdentityFile the client lists its default key files, so only a key named in the
      // block is compared.
      if (e.identity_file) {
        EXPECT_EQ(*e.identity_file, ssh["identityfile"]);
      }
      // Absence is compared as well: a jump host reported by only one side fails against the empty
      // string.
      EXPECT_EQ(e.proxy_jump.value_or(""), ssh.contains("proxyjump") ? ssh["proxyjump"] : "");
    }
  }
}

// The three states of the file are tried on one home folder, so their order matters: the missing
// folder has to come first.
TEST(SshConfigImport, CommandReadsTheUsersConfig) {
  TestHost host;
  const fs::path ssh_dir = host.home() / ".ssh";
  EXPECT_EQ(host.ok("ssh_config_parse"), Json::array());  // no .ssh folder at all

  // Creates .ssh and, inside it, a folder with the name of the file.
  fs::create_directories(ssh_dir / "config");  // exists but cannot be read as a file
  const auto unreadable = host.invoke("ssh_config_parse");
  // Stops here on any other kind of reply, because the next lines look up members of the error
  // object.
  ASSERT_EQ(unreadable.kind, core::Reply::Kind::Error);
  EXPECT_EQ(unreadable.value["code"], "ssh_config.read_failed");
  EXPECT_TRUE(unreadable.value.contains("detail"));
  // The empty folder has to go before a file of the same name can be written.
  fs::remove(ssh_dir / "config");

  std::ofstream(ssh_dir / "config") << "Host web\n  HostName 127.0.0.9\n  Port 2222\n";
  EXPECT_EQ(host.ok("ssh_config_parse"),
            Json::parse(R"([{"alias":"web","aliases":["web"],"host":"127.0.0.9","port":2222,"lineStart":1,"lineEnd":3}])"));
}

}  // namespace
}  // namespace pallex::ssh
