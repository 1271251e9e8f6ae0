// The records the page sends about SSH hosts, read strictly in their object
// and array forms, and the stored host list that skips what does not read.
#include "ssh/hosts/forward_spec.hpp"
#include "ssh/hosts/host_profile.hpp"
#include "ssh/hosts/owner_kind.hpp"
#include "ssh/hosts/pane_spec.hpp"

#include <gtest/gtest.h>

namespace pallex::ssh {
namespace {

using core::Json;

// Members left out here take their defaults, but auth has to be present even when it is null: the
// same object without it fails with "missing field `auth`".
const char* kMinimal = R"({"id":"h1","host":"127.0.0.1","port":22,"username":"u","auth":null})";

// Parses the base afresh on each call and sets one member, replacing it if it is already there, so
// a case differs from the base in that member alone. The base must be an object text, because the
// member is set by key.
Json with(const char* base, const char* key, Json value) {
  Json j = Json::parse(base);
  j[key] = std::move(value);
  return j;
}

// Gives a fixed word for a record that was read, so a case that succeeds by mistake shows up as a
// text mismatch and error() is not asked of a result that holds a value.
std::string error_of(const ReadResult<HostProfile>& r) { return r ? "read" : r.error().message; }

TEST(HostProfileReading, DefaultsAndBothForms) {
  auto p = read_host_profile(Json::parse(kMinimal));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->id, "h1");
  EXPECT_EQ(p->port, 22);
  EXPECT_TRUE(p->auth.is_null());
  EXPECT_EQ(p->name, "");
  EXPECT_FALSE(p->agent_forwarding);
  EXPECT_TRUE(p->jump_chain.empty());
  // Joining the three scripts checks them at once: the sum is empty only if each of them is.
  EXPECT_EQ(p->pre_connect_script + p->post_connect_script + p->shell_init_script, "");
  EXPECT_EQ(p->ssh_pool, (SshPoolConfig{8, 64, 60}));

  // Defaults fill in member by member, not for the pool as a whole: with maxConnections alone it
  // becomes 8, 4, 60. The unknown key is skipped inside the nested object as well.
  auto pool = read_host_profile(with(kMinimal, "sshPool", {{"maxConnections", 4}, {"other", true}}));
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_EQ(pool->ssh_pool, (SshPoolConfig{8, 4, 60}));

  // The array form holds the members in declaration order; the object form
  // skips unknown keys. Both give the same profile.
  const Json full = Json::parse(R"({"id":"h2","name":"N","host":"h","port":2222,"username":"u",
      "auth":{"type":"key","keyPath":"/k"},"agentForwarding":true,"jumpChain":["j1","j2"],
      "preConnectScript":"a","postConnectScript":"b","shellInitScript":"c",
      "sshPool":{"channelsPerConnection":1,"maxConnections":2,"idleTimeoutSeconds":3},"future":[1]})");
  // Twelve elements, one for each member, with the pool itself written as an array. The object's
  // extra key has no counterpart here, since an array has no names to tell an unknown member by.
  const Json array = Json::parse(R"(["h2","N","h",2222,"u",{"type":"key","keyPath":"/k"},true,["j1","j2"],
      "a","b","c",[1,2,3]])");
  auto from_object = read_host_profile(full);
  auto from_array = read_host_profile(array);
  ASSERT_TRUE(from_object && from_array);
  EXPECT_EQ(*from_object, *from_array);
  // Equality alone would also hold if both forms lost the same member, so two members are checked
  // against written-out values.
  EXPECT_EQ(from_object->ssh_pool, (SshPoolConfig{1, 2, 3}));
  EXPECT_EQ(from_object->jump_chain, (std::vector<std::string>{"j1", "j2"}));

  // A short array takes the defaults of the members it leaves out.
  auto short_array = read_host_profile(Json::parse(R"(["h3","","h",22,"u",null])"));
  // Six elements end at auth, which has no default. The empty text keeps the place of name, since
  // an array cannot skip a member.
  ASSERT_TRUE(short_array);
  EXPECT_EQ(short_array->ssh_pool, (SshPoolConfig{}));
}

TEST(HostProfileReading, WhatFails) {
  // The wording separates two failures: an integer outside the range is an invalid value, another
  // JSON kind is an invalid type. So 70000 is the former and 22.0 the latter, though it is a whole
  // number. Null does not stand for a left-out member: name and sshPool have defaults, yet null
  // fails for both.
  const struct {
    Json value;
    const char* error;
  } cases[] = {
      {Json::parse(R"({"id":"h","host":"h","port":22,"username":"u"})"), "missing field `auth`"},
      {with(kMinimal, "port", 70000), "invalid value: integer `70000`, expected u16"},
      {with(kMinimal, "port", -1), "invalid value: integer `-1`, expected u16"},
      {with(kMinimal, "port", 22.5), "invalid type: floating point `22.5`, expected u16"},
      {with(kMinimal, "port", 22.0), "invalid type: floating point `22.0`, expected u16"},
      {with(kMinimal, "port", "22"), "invalid type: string \"22\", expected u16"},
      {with(kMinimal, "name", nullptr), "invalid type: null, expected a string"},
      {with(kMinimal, "jumpChain", {"a", 1}), "invalid type: integer `1`, expected a string"},
      {with(kMinimal, "sshPool", nullptr), "invalid type: null, expected struct SshPoolConfig"},
      {with(kMinimal, "sshPool", {{"idleTimeoutSeconds", -5}}), "invalid value: integer `-5`, expected u64"},
      {with(kMinimal, "agentForwarding", 1), "invalid type: integer `1`, expected a boolean"},
      {Json::parse(R"(["h","","h",22])"), "invalid length 4, expected struct HostProfile with 12 elements"},
      {Json::parse(R"(["h","","h",22,"u",null,false,[],"","","",{},13])"),
       "invalid length 13, expected fewer elements in array"},
      {Json("h"), "invalid type: string \"h\", expected struct HostProfile"},
  };
  // The table has no case names, so a mismatch prints the value that caused it.
  for (const auto& c : cases) EXPECT_EQ(error_of(read_host_profile(c.value)), c.error) << c.value.dump();
}

TEST(HostProfileReading, StoredListSkipsBrokenEntriesInOrder) {
  const std::string list = R"([
    {"id":"a","host":"h","port":22,"username":"u","auth":null},
    {"id":"bad-port","host":"h","port":70000,"username":"u","auth":null},
    {"id":"dup","host":"h","port":22,"username":"u","auth":null,"port":23},
    {"id":"dup-inside","host":"h","port":22,"username":"u","auth":{"type":"agent","type":"key"}},
    "not a record",
    ["b","","h",22,"u",null],
    {"id":"c","host":"h","port":22,"username":"u","auth":{"type":"agent"}}
  ])";
  std::vector<std::string> ids;
  // Four of the seven entries are skipped: a port out of range, a key repeated in the record, a
  // key repeated inside auth, and a plain string. One broken entry does not cost its neighbours.
  for (const auto& p : load_host_profiles_text(list)) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c"}));

  // From a DOM the repeated keys are already gone; the rest is the same.
  const Json dom = Json::parse(list);
  // The vector is reused, so it is emptied first. Just bad-port and the plain string are skipped
  // now, which leaves five of seven.
  ids.clear();
  for (const auto& p : load_host_profiles(&dom)) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "dup", "dup-inside", "b", "c"}));

  EXPECT_TRUE(load_host_profiles(nullptr).empty());
  EXPECT_TRUE(load_host_profiles_text("[{").empty());
  // The brackets balance, so this is well-formed JSON 300 levels deep, but it holds no readable
  // profile and the list comes back empty.
  EXPECT_TRUE(load_host_profiles_text(std::string(300, '[') + std::string(300, ']')).empty());
}

TEST(PaneSpecReading, NullTerminalTypeAndFailures) {
  // Null is accepted for termType and means no value, unlike the name of a host profile, where
  // null is an error.
  auto p = read_pane_spec(Json::parse(R"({"id":"p","hostId":"h","cols":80,"rows":24,"termType":null,
      "environmentNames":["A"],"environmentRestore":{"B":"2","A":"1"}})"));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->term_type, std::nullopt);
  EXPECT_EQ(p->environment_restore, (std::map<std::string, std::string>{{"A", "1"}, {"B", "2"}}));
  auto array = read_pane_spec(Json::parse(R"(["p","h",80,24,"vt100"])"));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->term_type, "vt100");

  EXPECT_EQ(read_pane_spec(Json::parse(R"({"id":"p","hostId":"h","rows":24})")).error().message,
            "missing field `cols`");
  // Three elements stop before rows. The message names the full count of eight, not the least that
  // would do: the array of five above reads.
  EXPECT_EQ(read_pane_spec(Json::parse(R"(["p","h",80])")).error().message,
            "invalid length 3, expected struct PaneSpec with 8 elements");
  // 65536 is one past the largest u16, 65535.
  EXPECT_EQ(read_pane_spec(Json::parse(R"({"id":"p","hostId":"h","cols":80,"rows":65536})")).error().message,
            "invalid value: integer `65536`, expected u16");
}

TEST(ForwardSpecReading, KeyIsTheIdentity) {
  auto a = read_forward_spec(Json::parse(
      R"({"kind":"local","bindHost":"127.0.0.1","bindPort":8080,"targetHost":"db","targetPort":5432})"));
  // The members of the first record in reverse order. The text is written in a fixed order, so
  // both must give the same key.
  auto b = read_forward_spec(Json::parse(
      R"({"targetPort":5432,"targetHost":"db","bindPort":8080,"bindHost":"127.0.0.1","kind":"local"})"));
  // Differs from the first record in the target port alone, 5433 against 5432, which is enough for
  // another key.
  auto c = read_forward_spec(Json::parse(R"(["local","127.0.0.1",8080,"db",5433])"));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(serialize_forward_spec(*a),
            R"({"kind":"local","bindHost":"127.0.0.1","bindPort":8080,"targetHost":"db","targetPort":5432})");
  EXPECT_EQ(serialize_forward_spec(*a), serialize_forward_spec(*b));
  EXPECT_NE(serialize_forward_spec(*a), serialize_forward_spec(*c));
  // Texts are escaped, so a host name cannot forge another forward's key.
  ForwardSpec odd = *a;
  // Unescaped, the first quote would end the targetHost text early and the rest would read as
  // further JSON.
  odd.target_host = "db\",\"x";
  EXPECT_EQ(Json::parse(serialize_forward_spec(odd))["targetHost"], "db\",\"x");

  // An empty targetHost passes for a dynamic forward, so the error is about targetPort, which has
  // to be given for this kind too.
  EXPECT_EQ(read_forward_spec(Json::parse(R"({"kind":"dynamic","bindHost":"h","bindPort":1,"targetHost":""})"))
                .error()
                .message,
            "missing field `targetPort`");
  EXPECT_EQ(read_forward_spec(Json::parse(R"(["sideways","h",1,"t",2])")).error().message,
            "unknown variant `sideways`, expected one of `local`, `remote`, `dynamic`");
}

TEST(OwnerKindReading, ExactNamesOnly) {
  EXPECT_EQ(*read_owner_kind(Json("terminal")), OwnerKind::Terminal);
  EXPECT_EQ(*read_owner_kind(Json("file")), OwnerKind::File);
  // Names match by case, so a capital letter is enough to fail.
  EXPECT_FALSE(read_owner_kind(Json("File")));
  EXPECT_FALSE(read_owner_kind(Json(1)));
}

}  // namespace
}  // namespace pallex::ssh
