#include "platform/freed_memory.hpp"
#include "sync/commands.hpp"
#include "sync/compare/compare_folders.hpp"

namespace pallex::sync {
namespace {

core::Task<core::CommandResult> compare(CompareRequest request, std::optional<ProgressSink> progress) {
  auto comparing = compare_folders(std::move(request), std::move(progress));
  auto compared = co_await std::move(comparing);
  if (!compared) co_return std::move(compared).error();
  // A plan of 100,000 paths goes to the page as the text written here, never as a tree.
  core::JsonWriter out;
  {
    const Comparison comparison = std::move(*compared);
    serialize_comparison(out, comparison);
  }
  // The scans and the answer's changes, hundreds of thousands of small
  // buffers, are gone now: the memory they held goes back to the system.
  platform::return_freed_memory();
  co_return core::JsonText{out.take()};
}

}  // namespace

// Compares of a local folder with a remote one; file_operation_cancel stops one by its opId.
core::Commands compare_commands() {
  return {
    core::async_command("sftp_compare", [](core::Args a) -> core::Task<core::CommandResult> {
      auto comparing = compare(a.required<CompareRequest>("request"), std::nullopt);
      co_return co_await std::move(comparing);
    }),
    core::async_command("sftp_compare_progress", [](core::Args a) -> core::Task<core::CommandResult> {
      auto request = a.required<CompareRequest>("request");
      ProgressSink progress{request.op_id};
      auto comparing = compare(std::move(request), std::move(progress));
      co_return co_await std::move(comparing);
    }),
  };
}

}  // namespace pallex::sync
