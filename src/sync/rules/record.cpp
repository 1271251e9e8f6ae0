/*
 * Converts journal records to and from JSON, leaving the rule and baseline formats to their own
 * functions.
 */
#include "sync/rules/record.hpp"

namespace pallex::sync {

std::vector<Record> deserialize_records(const core::RecordJson& value) {
  return core::read_record_list(value, [](const core::RecordJson& element) {
    const core::RecordFields f(element, "struct Record", {"rule", "baseline"});
    Record r;
    r.rule = f.required("rule", deserialize_rule);
    r.baseline = std::make_shared<const BaselineMap>(f.required("baseline", deserialize_baseline));
    return r;
  });
}

void write_record(core::JsonWriter& out, const Record& record) {
  out.begin_object();
  serialize_rule_field(out, record.rule);
  out.key("baseline");
  // Dereferenced without a check, so a record must never carry a null baseline; the default is an
  // empty map.
  write_baseline(out, *record.baseline);
  out.end_object();
}

}  // namespace pallex::sync
