#pragma once
// One entry of sync-rules.json: a rule with its baseline, {"rule","baseline"}.
// The baseline may hold hundreds of thousands of paths, so a record shares it
// (it never changes once made): copying a record, or the whole set of them to
// write the journal, copies no baseline.

#include "core/json_record.hpp"
#include "core/json_writer.hpp"
#include "sync/rules/baseline.hpp"
#include "sync/rules/rule.hpp"

#include <memory>
#include <vector>

namespace pallex::sync {

struct Record {
  Rule rule;
  std::shared_ptr<const BaselineMap> baseline = std::make_shared<const BaselineMap>();
};

// Reads the value of "records": an array whose elements are each an object
// with "rule" and "baseline" (other keys skipped) or an array of exactly those
// two. Throws core::RecordError; nothing of a failed list is returned.
std::vector<Record> deserialize_records(const core::RecordJson& value);

// Writes one record object: "rule", then "baseline".
void write_record(core::JsonWriter& out, const Record& record);

}  // namespace pallex::sync
