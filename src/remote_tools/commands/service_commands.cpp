/*
 * Exposes the init system probe, the service list and the service actions as commands. Each
 * handler builds a runner for the session, awaits one job and returns its error or its JSON form.
 * The action word is turned into an enumerator first, so the layer below never sees free text for
 * it.
 */
#include "remote_tools/commands.hpp"
#include "remote_tools/services.hpp"

namespace pallex::remote_tools {

namespace {
// Compares the text with the verb of each action in turn; the match is exact, so "Start" is
// refused while "start" is taken.
ServiceAction read_action(const core::Args& args) {
  const auto text = args.required<std::string>("action");
  for (ServiceAction action : {ServiceAction::Start, ServiceAction::Stop, ServiceAction::Restart})
    if (text == service_action_verb(action)) return action;
  // No return follows, so this relies on fail not coming back. The words listed here must be kept
  // in step with the loop above.
  args.fail("action", core::unknown_variant(text, {"start", "stop", "restart"}));
}
}  // namespace

// probe_init_system, list_services, service_action.
core::Commands service_commands() {
  return {
    core::async_command("probe_init_system", [](core::Args a) -> core::Task<core::CommandResult> {
      auto job = probe_init_backend(session_tool_runner(a.required<std::string>("sessionId")));
      auto probe = co_await std::move(job);
      if (!probe) co_return std::move(probe).error();
      co_return probe->to_json();
    }),

    core::async_command("list_services", [](core::Args a) -> core::Task<core::CommandResult> {
      auto job = list_services(session_tool_runner(a.required<std::string>("sessionId")));
      auto rows = co_await std::move(job);
      if (!rows) co_return std::move(rows).error();
      core::Json list = core::Json::array();
      for (const auto& row : *rows) list.push_back(row.to_json());
      co_return list;
    }),

    core::async_command("service_action", [](core::Args a) -> core::Task<core::CommandResult> {
      auto session_id = a.required<std::string>("sessionId");
      auto name = a.required<std::string>("name");
      const ServiceAction action = read_action(a);
      auto job = service_action(session_tool_runner(session_id), std::move(name), action);
      auto probe = co_await std::move(job);
      if (!probe) co_return std::move(probe).error();
      co_return probe->to_json();
    }),
  };
}

}  // namespace pallex::remote_tools
