#pragma once
// What the page may call of the shell's built-in commands ("plugin:<namespace>|<command>"):
// the permission manifests of every namespace and the resolved command
// authority. Fixed at build time; read-only after start-up.

#include "core/json.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::app {

struct PermissionScope {
  std::optional<std::vector<core::Json>> allow;
  std::optional<std::vector<core::Json>> deny;
};

struct Permission {
  std::string identifier;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::string> description;
  std::optional<PermissionScope> scope;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;  // identifiers of this manifest, or "<manifest>:default"
};

struct PermissionManifest {
  PermissionSet default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
  std::optional<core::Json> global_scope_schema;
};

// A window-label pattern ("*" any run, "?" one character); compiled once per grant.
class LabelPattern {
 public:
  // Nothing when the pattern is malformed (empty, or an unclosed "[").
  static std::optional<LabelPattern> compile(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Where the calling content comes from.
enum class ContentOrigin { Local, Remote };

struct CommandGrant {
  ContentOrigin context = ContentOrigin::Local;  // local: the embedded page only
  std::vector<LabelPattern> windows;
  std::vector<LabelPattern> webviews;
  std::optional<std::uint64_t> scope_id;
};

struct CommandAuthority {
  std::map<std::string, std::vector<CommandGrant>> allowed;  // by command key
  std::map<std::string, std::vector<CommandGrant>> denied;
};

// The caller of a built-in command, as the bridge sees it.
struct CallerInfo {
  ContentOrigin origin;
  std::string window_label;
  std::string webview_label;
};

using PermissionManifests = std::map<std::string, PermissionManifest>;

// Builds the manifests of all namespaces.
PermissionManifests build_permission_manifests();
// Resolves the page's capability against the manifests; throws when a
// window pattern does not compile.
CommandAuthority build_command_authority(const PermissionManifests& manifests);

// Whether `key` ("plugin:window|minimize") may run for `caller`.
bool admit_builtin_command(const CommandAuthority& authority, std::string_view key, const CallerInfo& caller);

// "plugin:" + namespace without "core:" + "|" + command.
std::string builtin_command_key(std::string_view manifest, std::string_view command);

}  // namespace pallex::app
