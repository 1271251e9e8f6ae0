#pragma once
// A sync rule: which saved host and which pair of roots it keeps in step, in
// which direction, what it leaves out, how often it runs and how it treats
// deletions and conflicts. Its JSON form (twelve camelCase keys in
// declaration order, all required) is the member "rule" of a journal record
// and of a rule's status.

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/json_writer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::sync {

struct Rule {
  std::string id;
  std::string name;
  std::string host_id;
  std::string host_name;
  std::string local_path;
  std::string remote_path;
  // "both", "upload" or "download"; held as received and only compared.
  std::string mode;
  std::vector<std::string> excludes;
  std::uint64_t interval_seconds = 0;
  bool enabled = false;
  bool propagate_deletes = false;
  // "manual", "local" or "remote"; held as received and only compared.
  std::string conflict_policy;

  // All twelve fields equal, texts byte for byte (sync_rules_equal).
  friend bool operator==(const Rule&, const Rule&) = default;

  // The argument reader's entry point (`rule` of sync_rule_save).
  static std::optional<Rule> from_json_arg(const core::Json& value, std::string& error);
};

// Reads a rule: an object (keys in any order, unknown keys skipped, every field
// required) or an array of the twelve fields in order. Nothing is converted.
// Throws core::RecordError.
Rule deserialize_rule(const core::RecordJson& value);

// Writes the member "rule" with the rule object, every field in declaration order.
void serialize_rule_field(core::JsonWriter& out, const Rule& rule);

// The rule object alone.
void write_rule(core::JsonWriter& out, const Rule& rule);

// sync_rules_equal: every field equal.
bool sync_rules_equal(const Rule& a, const Rule& b);

// False without a stored rule; else whether the two differ at most in `enabled`.
bool only_enabled_changed(const Rule* stored, const Rule& edited);

}  // namespace pallex::sync
