#include "sync/compare/comparison.hpp"

namespace pallex::sync {

void serialize_comparison(core::JsonWriter& out, const Comparison& comparison) {
  // About what a change takes as text, so the text is not copied as it grows.
  out.reserve(comparison.changes->size() * 96 + comparison.skipped.size() * 128 + 64);
  out.begin_object();
  out.member("planId", comparison.plan_id);
  out.key("changes");
  out.begin_array();
  for (const auto& change : *comparison.changes) write_change(out, change);
  out.end_array();
  out.key("skipped");
  out.begin_array();
  for (const auto& result : comparison.skipped) core::write_path_result(out, result);
  out.end_array();
  out.end_object();
}

}  // namespace pallex::sync
