#include "sync/apply/apply_plan.hpp"
#include "sync/commands.hpp"

namespace pallex::sync {

// Applying a compare's plan; file_operation_cancel stops it by its opId.
core::Commands apply_commands() {
  return {
    core::async_command("sftp_sync", [](core::Args a) -> core::Task<core::CommandResult> {
      ApplyRequest request{a.required<std::string>("opId"), a.required<std::string>("planId"),
                           a.required<std::vector<std::string>>("selected"), a.required<bool>("allowDeletes")};
      auto applying = apply_sync_plan(std::move(request));
      auto applied = co_await std::move(applying);
      if (!applied) co_return std::move(applied).error();
      core::JsonWriter out;
      out.begin_array();
      for (const auto& r : *applied) core::write_path_result(out, r);
      out.end_array();
      co_return core::Json::parse(out.text());
    }),
  };
}

}  // namespace pallex::sync
