/*
 * Reads rules from JSON, writes them back and compares them. Journal records and command arguments
 * share one strict reader that throws; the argument path turns that exception into an error text.
 * Reader and writer must agree on the twelve keys, or a saved rule could not be read again.
 */
#include "sync/rules/rule.hpp"

namespace pallex::sync {

Rule deserialize_rule(const core::RecordJson& value) {
  // The order matters: a rule given as an array is matched to these names by position.
  const core::RecordFields f(value, "struct Rule",
                             {"id", "name", "hostId", "hostName", "localPath", "remotePath", "mode", "excludes",
                              "intervalSeconds", "enabled", "propagateDeletes", "conflictPolicy"});
  const auto strings = [](const core::RecordJson& v) { return core::read_record_list(v, core::read_record_string); };
  Rule r;
  r.id = f.required("id", core::read_record_string);
  r.name = f.required("name", core::read_record_string);
  r.host_id = f.required("hostId", core::read_record_string);
  r.host_name = f.required("hostName", core::read_record_string);
  r.local_path = f.required("localPath", core::read_record_string);
  r.remote_path = f.required("remotePath", core::read_record_string);
  r.mode = f.required("mode", core::read_record_string);
  r.excludes = f.required("excludes", strings);
  r.interval_seconds = f.required("intervalSeconds", core::read_record_u64);
  r.enabled = f.required("enabled", core::read_record_bool);
  r.propagate_deletes = f.required("propagateDeletes", core::read_record_bool);
  r.conflict_policy = f.required("conflictPolicy", core::read_record_string);
  return r;
}

std::optional<Rule> Rule::from_json_arg(const core::Json& value, std::string& error) {
  try {
    return deserialize_rule(core::to_record_json(value));
  } catch (const core::RecordError& e) {
    // Other exception types pass through to the caller, and error is left untouched on success.
    error = e.what();
    return std::nullopt;
  }
}

void write_rule(core::JsonWriter& out, const Rule& rule) {
  out.begin_object();
  out.member("id", rule.id);
  out.member("name", rule.name);
  out.member("hostId", rule.host_id);
  out.member("hostName", rule.host_name);
  out.member("localPath", rule.local_path);
  out.member("remotePath", rule.remote_path);
  out.member("mode", rule.mode);
  out.key("excludes");
  // An empty list is still written, as [], because the reader requires the key.
  out.begin_array();
  for (const auto& pattern : rule.excludes) out.string(pattern);
  out.end_array();
  out.member("intervalSeconds", rule.interval_seconds);
  out.member("enabled", rule.enabled);
  out.member("propagateDeletes", rule.propagate_deletes);
  out.member("conflictPolicy", rule.conflict_policy);
  out.end_object();
}

void serialize_rule_field(core::JsonWriter& out, const Rule& rule) {
  out.key("rule");
  write_rule(out, rule);
}

bool sync_rules_equal(const Rule& a, const Rule& b) { return a == b; }

// Copies the stored rule, takes over the edited flag and compares the whole, so a field added to
// Rule is covered without a change here. Stored enabled with interval 60 against edited disabled
// with 60 gives true; with 90 it gives false. Identical rules also give true.
bool only_enabled_changed(const Rule* stored, const Rule& edited) {
  if (!stored) return false;
  Rule with_new_flag = *stored;
  with_new_flag.enabled = edited.enabled;
  return sync_rules_equal(with_new_flag, edited);
}

}  // namespace pallex::sync
