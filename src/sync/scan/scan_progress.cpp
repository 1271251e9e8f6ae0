/*
 * Builds one JSON object per progress event and sends it under kSyncProgressEvent. Scan and wait
 * events share that name, so a receiver must tell them apart by phase and match them to its
 * operation by opId.
 */
#include "sync/scan/scan_progress.hpp"

#include "core/events.hpp"
#include "core/json_writer.hpp"

namespace pallex::sync {

void emit_scan_progress(const ProgressSink& sink, std::string_view side, std::uint64_t scanned, std::string_view path) {
  core::JsonWriter out;
  out.begin_object();
  out.member("phase", "scan");
  out.member("opId", sink.op_id);
  out.member("side", side);
  out.member("scanned", scanned);
  out.member("path", path);
  out.end_object();
  (void)core::emit_event_text(kSyncProgressEvent, out.take());
}

void emit_wait_progress(const ProgressSink& sink, std::string_view waiting_for) {
  core::JsonWriter out;
  out.begin_object();
  out.member("phase", "wait");
  out.member("opId", sink.op_id);
  out.member("waitingFor", waiting_for);
  out.end_object();
  (void)core::emit_event_text(kSyncProgressEvent, out.take());
}

}  // namespace pallex::sync
