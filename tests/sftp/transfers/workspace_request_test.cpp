// The workspace file operations' request record and the remote path texts
// they take apart and join.
#include "sftp/transfers/engines/workspace_paths.hpp"
#include "sftp/transfers/engines/workspace_request.hpp"

#include <gtest/gtest.h>

namespace pallex::sftp {
namespace {

using core::RecordJson;

// These helpers work on the text of a remote path and ask no server. A join drops trailing slashes
// before adding one, so "/a//" and "x" give "/a/x", while the root keeps its single slash.
TEST(WorkspacePaths, ParentsJoinsPiecesAndContainment) {
  EXPECT_EQ(join_remote_child("/", "x"), "/x");
  EXPECT_EQ(join_remote_child("/a//", "x"), "/a/x");
  EXPECT_EQ(join_remote_child("a", "x"), "a/x");
  // The parent is the text before the last "/", so "/a/b/" gives "/a/b", not "/a". Where nothing
  // stands before a slash, or there is no slash, the answer is "/".
  for (const auto& [path, parent] : std::vector<std::pair<std::string, std::string>>{
           {"x", "/"}, {"/a", "/"}, {"/a/b", "/a"}, {"/a/b/", "/a/b"}, {"", "/"}})
    EXPECT_EQ(remote_parent(path), parent) << path;

  // Collects pieces until the splitter has no more; they come from the end of the path to its
  // start.
  auto pieces = [](std::string_view path) {
    std::vector<std::string> out;
    auto it = split_remote_path(path);
    while (auto p = it.next()) out.emplace_back(*p);
    return out;
  };
  // The final empty piece is the text before the leading "/", which tells "/a/b" from "a/b". An
  // empty path likewise gives one empty piece, not none.
  EXPECT_EQ(pieces("/a/b"), (std::vector<std::string>{"b", "a", ""}));
  EXPECT_EQ(pieces("x"), (std::vector<std::string>{"x"}));
  EXPECT_EQ(pieces(""), (std::vector<std::string>{""}));
  // Unlike the parent, the last component skips trailing slashes; for the root nothing is left and
  // it is empty.
  EXPECT_EQ(remote_last_component("/a/b//"), "b");
  EXPECT_EQ(remote_last_component("/"), "");

  struct Inside {
    const char* path;
    const char* root;
    bool inside;
  };
  // Containment goes by whole components: "/ab" begins with the text "/a" but is not inside it.
  // Trailing slashes of the root do not count, and "/" holds every absolute path here.
  for (const Inside c : {Inside{"/a", "/a", true}, Inside{"/a/b", "/a", true}, Inside{"/a/b", "/a//", true},
                         Inside{"/ab", "/a", false}, Inside{"/ab/a", "/a", false}, Inside{"/x/y", "/", true},
                         Inside{"/a", "/a/b", false}, Inside{"a/b", "a", true}})
    EXPECT_EQ(is_same_or_inside(c.path, c.root), c.inside) << c.path << " in " << c.root;
}

TEST(WorkspacePaths, TargetsOfEachActionRemoteAndLocal) {
  // Names are looked up by the exact text of the path, so "/a/b" and "/a/b/" are two keys with
  // different new names.
  const std::optional<std::map<std::string, std::string>> names =
      std::map<std::string, std::string>{{"/a/b", "c"}, {"/a/b/", "d"}, {"x", "y"}};
  struct Case {
    FileAction action;
    const char* path;
    std::optional<std::string> destination;
    bool remote;
    std::optional<std::string> target;
  };
  // Copy, move and delete join the destination with the path's last component, so the remote root,
  // which has none, gives "/d/". A missing destination or name gives no target. Local paths follow
  // filesystem rules instead: "/a/b/." still ends in b, and renaming "x" gives "y" without a
  // folder before it.
  const std::vector<Case> cases = {
      {FileAction::Copy, "/a/b", "/d", true, "/d/b"},
      {FileAction::Copy, "/a/b//", "/d/", true, "/d/b"},
      {FileAction::Move, "/", "/d", true, "/d/"},
      {FileAction::Delete, "/a/b", "/d", true, "/d/b"},
      {FileAction::Copy, "/a/b", std::nullopt, true, std::nullopt},
      {FileAction::Rename, "/a/b", std::nullopt, true, "/a/c"},
      {FileAction::Rename, "/a/b/", std::nullopt, true, "/a/b/d"},  // the text before the last '/'
      {FileAction::Rename, "/a/z", std::nullopt, true, std::nullopt},
      {FileAction::Copy, "/a/b/", "/d", false, "/d/b"},
      {FileAction::Copy, "/a/b/.", "/d/", false, "/d/b"},
      {FileAction::Rename, "/a/b", std::nullopt, false, "/a/c"},
      {FileAction::Rename, "x", std::nullopt, false, "y"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(file_operation_target(c.action, c.path, c.destination, names, c.remote), c.target)
        << c.path << (c.remote ? " remote" : " local");
}

// The same record can come as an object with named fields or as an array by position, and a value
// that breaks a rule is refused by an exception.
TEST(WorkspaceRequest, ReadsTheObjectOrTheArrayFormAndRefusesBadValues) {
  // The unknown field "other" is ignored. Mode 493 is decimal for octal 0755.
  const auto object = read_file_operation(RecordJson::parse(
      R"({"opId":"o","sessionId":"s","action":"chmod","paths":["/a","/b"],"mode":493,"names":{"/a":"x"},"recursive":true,"other":1})"));
  EXPECT_EQ(object.op_id, "o");
  EXPECT_EQ(object.session_id, "s");
  EXPECT_EQ(object.action, "chmod");
  EXPECT_EQ(object.paths, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(object.mode, 493u);
  EXPECT_EQ(object.names, (std::map<std::string, std::string>{{"/a", "x"}}));
  EXPECT_TRUE(object.recursive);
  EXPECT_EQ(object.destination, std::nullopt);

  // Null stands for an absent optional value here, and the array may end early: `recursive` is not
  // given and stays false.
  const auto array = read_file_operation(RecordJson::parse(R"(["o",null,"copy",["/a"],"/d",null,null])"));
  EXPECT_EQ(array.session_id, std::nullopt);
  EXPECT_EQ(array.destination, "/d");
  EXPECT_FALSE(array.recursive);
  // Action names are matched with their case, so "Copy" is no action.
  EXPECT_EQ(parse_file_action("copy"), FileAction::Copy);
  EXPECT_EQ(parse_file_action("Copy"), std::nullopt);

  // A message of "*" means that the value must be refused but its wording is not compared.
  struct Bad {
    const char* json;
    const char* message;
  };
  // 4294967296 is 2 to the 32nd, one more than a 32-bit unsigned mode can hold. The NUL position
  // counts bytes from 0, so in "/a" followed by NUL it is 2. A null is refused for `recursive`,
  // though `sessionId` accepts one.
  for (const Bad b : {
           Bad{R"({"action":"copy","paths":[]})", "missing field `opId`"},
           Bad{R"({"opId":"o","paths":[]})", "missing field `action`"},
           Bad{R"({"opId":"o","action":"copy"})", "missing field `paths`"},
           Bad{R"({"opId":"o","action":"copy","paths":"/a"})", "invalid type: string \"/a\", expected a sequence"},
           Bad{R"({"opId":1,"action":"copy","paths":[]})", "invalid type: integer `1`, expected a string"},
           Bad{R"({"opId":"o","action":"chmod","paths":[],"mode":4294967296})", "*"},
           Bad{R"({"opId":"o","action":"chmod","paths":[],"mode":-1})", "*"},
           Bad{R"({"opId":"o","action":"copy","paths":["/a\u0000b"]})",
               "invalid value: a path with a NUL character (at byte 2)"},
           Bad{R"({"opId":"o","action":"copy","paths":[],"destination":"\u0000"})",
               "invalid value: a path with a NUL character (at byte 0)"},
           Bad{R"({"opId":"o","action":"copy","paths":[],"recursive":null})", "*"},
           Bad{R"(["o",null,"copy"])", "*"},
       }) {
    try {
      (void)read_file_operation(RecordJson::parse(b.json));
      // Reached just when reading raised nothing, which means that the bad value was accepted.
      ADD_FAILURE() << "accepted " << b.json;
    } catch (const core::RecordError& e) {
      if (std::string(b.message) != "*") EXPECT_EQ(std::string(e.what()), b.message) << b.json;
    }
  }
}

}  // namespace
}  // namespace pallex::sftp
