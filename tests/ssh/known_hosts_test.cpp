// known_hosts as the host-key check and the page's list/remove/clear see it,
// with keys made by ssh-keygen and hashed entries made by `ssh-keygen -H`.
#include "fixtures/sshd.hpp"
#include "ssh/host_keys/known_hosts_file.hpp"

#include "core/base64.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

namespace pallex::ssh {
namespace {

using pallex::testing::TempDir;
namespace fs = std::filesystem;

// Two ed25519 keys and an RSA key as "type base64" texts, made once.
struct Keys {
  TempDir dir;
  std::string ed1, ed2, rsa;
  Keys() {
    ed1 = text_of(pallex::testing::make_key_pair(dir.path(), "ed1"));
    ed2 = text_of(pallex::testing::make_key_pair(dir.path(), "ed2"));
    rsa = text_of(pallex::testing::make_key_pair(dir.path(), "rsa", "rsa", "", {"-b", "2048"}));
  }
  // Cuts a .pub line at its second blank: the inner find gives the blank after the type, the outer
  // one the blank after the base64, so "ssh-ed25519 AAAA me@host" becomes "ssh-ed25519 AAAA".
  // Without a third field the outer find gives npos and the line stays whole.
  static std::string text_of(const fs::path& key) {
    const auto line = pallex::testing::first_line(key.string() + ".pub");
    return line.substr(0, line.find(' ', line.find(' ') + 1));
  }
};
// The local static runs ssh-keygen on the first call and not at program start; later calls share
// the same texts.
const Keys& keys() {
  static Keys k;
  return k;
}

// Decodes what follows the first blank. The text must hold a valid key, because both decoding
// results are dereferenced and EXPECT_TRUE records a failure without stopping.
PublicKey key_of(const std::string& text) {
  auto blob = core::base64_decode(text.substr(text.find(' ') + 1));
  auto key = decode_public_key_blob(*blob);
  EXPECT_TRUE(key) << text;
  return *key;
}

// The base64 field alone, for pairing a key with a type name that is not its own.
std::string b64(const std::string& text) { return text.substr(text.find(' ') + 1); }

// Truncates an existing file in place instead of replacing it, and closes it at the end of the
// statement, so the next call sees the whole text.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
std::string read(const fs::path& p) { return pallex::testing::read_text(p); }

std::vector<std::pair<std::string, std::uint16_t>> hosts_listed(const std::string& text) {
  std::vector<std::pair<std::string, std::uint16_t>> out;
  for (const auto& e : known_host_entries_of(text)) out.emplace_back(e.host, e.port);
  return out;
}

// Each row gives a file text and the host and port pairs it must yield. A plain name gets port 22,
// and "[a.example]:2222" is split into name and port. Rows with an empty list hold what is left
// out: bad ports or brackets, hashed names, wildcards, negations, comments, markers and unusable
// keys. The last row mixes a tab, a double blank, \r\n and a final line without a newline.
TEST(KnownHostsListing, WhichPatternsAndLinesAreListed) {
  const auto& k = keys();
  using Hosts = std::vector<std::pair<std::string, std::uint16_t>>;
  const struct {
    std::string text;
    Hosts hosts;
  } cases[] = {
      {"a.example,b.example " + k.ed1 + " comment\n", {{"a.example", 22}, {"b.example", 22}}},
      {"[a.example]:2222 " + k.ed1 + "\n", {{"a.example", 2222}}},
      {"[::1]:2200 " + k.ed1 + "\n", {{"::1", 2200}}},
      {"[a.example]:0 " + k.ed1 + "\n[a.example]:x " + k.ed1 + "\n[]:22 " + k.ed1 + "\nb] " + k.ed1 + "\n", {}},
      {"|1|c2FsdA==|aGFzaA== " + k.ed1 + "\n*.example,!c.example,d?x " + k.ed1 + "\n", {}},
      {"# a.example " + k.ed1 + "\n@cert-authority a.example " + k.ed1 + "\n\n", {}},
      {"a.example ssh-rsa " + b64(k.ed1) + "\n", {}},          // type field names another key
      {"a.example ssh-ed25519 AAAAnotakey\n", {}},               // undecodable key
      {"a.example\t" + k.ed1 + "\r\nb.example  " + k.ed1, {{"a.example", 22}, {"b.example", 22}}},
  };
  // The text is printed on failure because the rows have no names.
  for (const auto& c : cases) EXPECT_EQ(hosts_listed(c.text), c.hosts) << c.text;
}

TEST(KnownHostsListing, EntriesCarryTypeFingerprintAndDistinctStableIds) {
  const auto& k = keys();
  // Both lines are the same byte for byte, so differing ids must depend on more than the line's
  // own text.
  const std::string text = "a.example " + k.rsa + "\na.example " + k.rsa + "\n";
  const auto entries = known_host_entries_of(text);
  // ASSERT, because the lines below index both entries.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key_type, "ssh-rsa");
  EXPECT_EQ(entries[0].fingerprint, key_of(k.rsa).fingerprint());
  EXPECT_NE(entries[0].id, entries[1].id);
  EXPECT_EQ(entries[0].id.size(), 3u + 64u);
  EXPECT_EQ(entries[0].id.rfind("kh_", 0), 0u);
  // Lines after an entry do not move its id.
  EXPECT_EQ(known_host_entries_of(text + "b.example " + k.ed1 + "\n")[1].id, entries[1].id);
  // Comparing the dumped texts also pins the value types: a port written as "22" instead of 22
  // would fail.
  EXPECT_EQ(entries[0].to_json().dump(),
            core::Json({{"id", entries[0].id}, {"host", "a.example"}, {"port", 22}, {"keyType", "ssh-rsa"},
                        {"fingerprint", entries[0].fingerprint}})
                .dump());
}

TEST(KnownHostsEdit, RemoveDropsOnePatternKeepingTheRestOfTheLine) {
  const auto& k = keys();
  // The line to be edited starts with a blank, has a comment and ends in \r\n, so the comparison
  // shows that these bytes survive the edit.
  const std::string text = "# kept\n a.example,b.example,c.example " + k.ed1 + " the comment\r\nz.example " + k.ed2 + "\n";
  auto entries = known_host_entries_of(text);
  // entries[1] is b.example, the middle pattern, so one comma has to go with it:
  // "a.example,b.example,c.example" becomes "a.example,c.example".
  auto removed = remove_known_host_entry(text, entries[1].id);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, "# kept\n a.example,c.example " + k.ed1 + " the comment\r\nz.example " + k.ed2 + "\n");
  // The last pattern of a line takes the line with it.
  std::string once = *remove_known_host_entry("a.example,b.example " + k.ed1 + "\n",
                                              known_host_entries_of("a.example,b.example " + k.ed1 + "\n")[0].id);
  EXPECT_EQ(once, "b.example " + k.ed1 + "\n");
  EXPECT_EQ(*remove_known_host_entry(once, known_host_entries_of(once)[0].id), "");
  // Of two identical lines, the second id edits the second line.
  const std::string twice = "a.example " + k.ed1 + " one\na.example " + k.ed1 + " two\n";
  EXPECT_EQ(*remove_known_host_entry(twice, known_host_entries_of(twice)[1].id), "a.example " + k.ed1 + " one\n");
  EXPECT_FALSE(remove_known_host_entry(twice, "kh_nothing"));
}

TEST(KnownHostsEdit, ClearKeepsWhatIsNotListed) {
  const auto& k = keys();
  // Five lines that list nothing: a comment, an empty line, a marker line, a hashed name and a key
  // that does not decode.
  const std::string kept = "# comment\n\n@revoked a.example " + k.ed1 + "\n|1|c2FsdA==|aGFzaA== " + k.ed1 +
                           "\nx.example ssh-ed25519 AAAAbroken\n";
  // A false result means there was nothing to clear, which differs from an empty text, the result
  // when every line goes.
  EXPECT_FALSE(clear_known_host_entries(kept));
  // The first added line pairs a hashed name with b.example and loses only b.example; the second
  // names c.example alone and goes as a whole.
  const auto cleared = clear_known_host_entries(kept + "|1|c2FsdA==|aGFzaA==,b.example " + k.ed2 + "\nc.example " +
                                                k.ed1 + "\n");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, kept + "|1|c2FsdA==|aGFzaA== " + k.ed2 + "\n");
}

TEST(KnownHostsLookup, KnownUnknownChangedAndHashed) {
  const auto& k = keys();
  TempDir dir;
  const auto path = dir / "known_hosts";
  const auto ed1 = key_of(k.ed1), ed2 = key_of(k.ed2);
  // Reads path again on each call, so the file can be rewritten between checks. An error is
  // recorded as a failure and returned as Unknown, which avoids dereferencing a result without a
  // value.
  auto status = [&](std::string_view host, std::uint16_t port, const PublicKey& key) {
    auto r = lookup_known_host(path, host, port, key);
    EXPECT_TRUE(r) << core::fmt_app_error(r.error());
    return r ? r->status : HostKeyStatus::Unknown;
  };
  EXPECT_EQ(status("a.example", 22, ed1), HostKeyStatus::Unknown);  // no file

  // a.example has ed1 on port 22 and ed2 on port 2222; b.example has two lines for port 22, the
  // RSA key first.
  write(path, "a.example  " + k.ed1 + "\n[a.example]:2222 " + k.ed2 + "\nb.example " + k.rsa + "\nb.example " + k.ed1 +
                  "\n");
  EXPECT_EQ(status("a.example", 22, ed1), HostKeyStatus::Known);  // blanks split lookup fields as they split listing
  // The name is compared with its case, so "A.example" has no line at all and is Unknown, not
  // Changed.
  EXPECT_EQ(status("A.example", 22, ed1), HostKeyStatus::Unknown);
  EXPECT_EQ(status("a.example", 2222, ed2), HostKeyStatus::Known);
  // ed1 is stored for this name on port 22 only. Port 2222 has its own line with ed2, so ed1
  // conflicts there.
  EXPECT_EQ(status("a.example", 2222, ed1), HostKeyStatus::Changed);
  EXPECT_EQ(status("b.example", 22, ed1), HostKeyStatus::Known);  // any stored key of the host
  // ed2 matches neither line of b.example, and the previous fingerprint is taken from the first of
  // them, the RSA key.
  auto changed = lookup_known_host(path, "b.example", 22, ed2);
  EXPECT_EQ(changed->previous_fingerprint, key_of(k.rsa).fingerprint());

  // ssh-keygen -H hashes every host name; the lookup still finds them, the listing shows none.
  pallex::testing::run_tool("ssh-keygen", {"-q", "-H", "-f", path.string()});
  // Without this check the lookups below could pass on a file that was still in plain text.
  ASSERT_NE(read(path).find("|1|"), std::string::npos);
  EXPECT_EQ(status("a.example", 2222, ed2), HostKeyStatus::Known);
  EXPECT_EQ(status("b.example", 22, ed2), HostKeyStatus::Changed);
  EXPECT_TRUE(known_host_entries_of(read(path)).empty());

  // A matching line with a broken key fails the check; elsewhere it is only skipped.
  write(path, "c.example ssh-ed25519 AAAA!!\n" + std::string("d.example ") + k.ed1 + "\n");
  EXPECT_EQ(status("d.example", 22, ed1), HostKeyStatus::Known);
  auto broken = lookup_known_host(path, "c.example", 22, ed1);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, core::AppErrorCode::SshHostKeyVerificationFailed);
  // The byte 0xff is never valid in UTF-8. It stands in the comment of a line that otherwise
  // matches, and still the lookup must give an error and not Known.
  write(path, "d.example " + k.ed1 + " \xff\n");
  EXPECT_EQ(lookup_known_host(path, "d.example", 22, ed1).error().code,
            core::AppErrorCode::SshHostKeyVerificationFailed);
}

TEST(KnownHostsFile, SavedKeysAreFoundByOpenSsh) {
  const auto& k = keys();
  TempDir dir;
  // The folder "data" does not exist yet, so the first append has to create it.
  const auto path = dir / "data" / "known_hosts";
  ASSERT_TRUE(append_known_host(path, "a.example", 22, key_of(k.ed1)));
  ASSERT_TRUE(append_known_host(path, "a.example", 2222, key_of(k.ed2)));
  ASSERT_TRUE(append_known_host(path, "a.example", 2222, key_of(k.ed2)));  // already there: not written twice
  EXPECT_EQ(read(path), "a.example " + k.ed1 + "\n[a.example]:2222 " + k.ed2 + "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps the nine permission bits; 0600 lets the owner read and write and gives group
  // and others nothing.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // ssh-keygen -F is OpenSSH's own lookup: it finds the default port under the bare name and port
  // 2222 under the bracketed form.
  for (std::string host : {"a.example", "[a.example]:2222"})
    EXPECT_NE(pallex::testing::run_tool("ssh-keygen", {"-F", host, "-f", path.string()}).find(host), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "data" / ".known_hosts.tmp"));
}

TEST(KnownHostsFile, ChangedKeyReplacesTheFirstLineAndDropsTheOthers) {
  const auto& k = keys();
  TempDir dir;
  const auto path = dir / "known_hosts";
  // The last line lacks a newline and names b next to a.example. It is dropped whole, b included,
  // while the new key takes the place of the first a.example line.
  write(path, "x.example " + k.ed1 + "\na.example " + k.ed1 + "\ny.example " + k.ed1 + "\na.example,b " + k.rsa);
  ASSERT_TRUE(append_known_host(path, "a.example", 22, key_of(k.ed2)));
  EXPECT_EQ(read(path), "x.example " + k.ed1 + "\na.example " + k.ed2 + "\ny.example " + k.ed1 + "\n");
}

// Every save writes a new file and renames it into place: a reader that holds
// the old file (here a hard link to it) keeps the old text whole, and no save
// is seen half written.
TEST(KnownHostsFile, EverySaveReplacesTheFileAndLeavesAReaderTheOldText) {
  const auto& k = keys();
  TempDir dir;
  const auto path = dir / "known_hosts";
  const std::string old_text = "a.example,b.example " + k.ed1 + "\n";
  const struct {
    const char* what;
    // Called only after the loop has written the file, so "remove" takes its id from that text and
    // not from the time the table is built.
    std::function<core::Result<void>()> save;
  } saves[] = {
      {"append", [&] { return append_known_host(path, "c.example", 22, key_of(k.ed2)); }},
      {"remove", [&] { return remove_known_host(path, list_known_hosts(path)->at(0).id); }},
      {"clear", [&] { return clear_known_hosts(path); }},
  };
  for (const auto& save : saves) {
    SCOPED_TRACE(save.what);
    write(path, old_text);
    const auto reader = dir / "reader";
    // In the first round there is no link, and fs::remove just returns false. Later rounds need
    // it, because create_hard_link fails on a name that exists.
    fs::remove(reader);
    fs::create_hard_link(path, reader);
    const auto saved = save.save();
    ASSERT_TRUE(saved) << core::fmt_app_error(saved.error());
    EXPECT_NE(read(path), old_text);
    EXPECT_EQ(read(reader), old_text);
    // A count of 1 shows that path now names a new file. Had the old one been edited in place,
    // path and reader would still share it and the count would be 2.
    EXPECT_EQ(fs::hard_link_count(path), 1u);
  }
}

TEST(KnownHostsFile, CommandsOnTheFile) {
  const auto& k = keys();
  TempDir dir;
  const auto path = dir / "known_hosts";
  // A missing file lists as empty and is no error.
  auto listed = list_known_hosts(path);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  ASSERT_TRUE(clear_known_hosts(path));
  EXPECT_FALSE(fs::exists(path));  // nothing to clear: nothing written
  EXPECT_EQ(remove_known_host(path, "kh_0").error().code, core::AppErrorCode::SshKnownHostsEntryNotFound);

  write(path, "a.example,b.example " + k.ed1 + "\n");
  ASSERT_TRUE(remove_known_host(path, list_known_hosts(path)->at(0).id));
  EXPECT_EQ(read(path), "b.example " + k.ed1 + "\n");
  ASSERT_TRUE(clear_known_hosts(path));
  EXPECT_EQ(read(path), "");

  // A folder where the file should be: reading fails, writing fails, nothing is half done.
  fs::create_directory(dir / "blocked");
  EXPECT_EQ(list_known_hosts(dir / "blocked").error().code, core::AppErrorCode::SshKnownHostsReadFailed);
  EXPECT_EQ(append_known_host(dir / "blocked", "a", 22, key_of(k.ed1)).error().code,
            core::AppErrorCode::SshHostKeySaveFailed);
  // A bare file name without a folder must be refused, not written to the working directory.
  EXPECT_EQ(write_known_hosts_file("known_hosts", "x").error().code, core::AppErrorCode::SshHostKeySaveFailed);
}

}  // namespace
}  // namespace pallex::ssh
