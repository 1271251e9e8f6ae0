#include "sync/apply/apply_plan.hpp"
#include "sync/commands.hpp"
#include "sync/limits.hpp"

namespace pallex::sync {

// Applying a compare's plan; file_operation_cancel stops it by its opId.
core::Commands apply_commands() {
  return {
    core::async_command("sftp_sync", [](core::Args a) -> core::Task<core::CommandResult> {
      std::string op_id = a.required<std::string>("opId");
      // Only a rule's own run applies under a rule's owner text.
      if (op_id.starts_with(kRuleOwnerPrefix))
        a.fail("opId", "invalid value: opId may not begin with \"" + std::string(kRuleOwnerPrefix) +
                           "\", which only sync rules use");
      ApplyRequest request{std::move(op_id), a.required<std::string>("planId"),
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
