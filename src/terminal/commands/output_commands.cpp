/*
 * Passes the page's subscribe, acknowledge and detach calls to the output consumer of the terminal
 * that `backendId` names, looked up anew on each call. The page gives its `consumerId` when it
 * subscribes and again with its acknowledgements and its detach. A terminal that is not found is
 * an error for subscribing alone.
 */
#include "terminal/commands.hpp"

#include "core/ids.hpp"
#include "terminal/output_pump.hpp"

namespace pallex::terminal {

// terminal_output_subscribe / _ack / _detach: the page's side of the pump's flow control.
core::Commands output_commands() {
  return {
    core::sync_command("terminal_output_subscribe", [](const core::Args& args) -> core::CommandResult {
      const auto backend_id = args.required<std::string>("backendId");
      auto consumer_id = args.required<std::string>("consumerId");
      auto consumer = find_output_consumer(backend_id);
      if (!consumer) return core::fail("terminal not found: " + core::echoed_id(backend_id));
      consumer->subscribe(std::move(consumer_id));
      return core::Json(nullptr);
    }),

    core::sync_command("terminal_output_ack", [](const core::Args& args) -> core::CommandResult {
      const auto backend_id = args.required<std::string>("backendId");
      const auto consumer_id = args.required<std::string>("consumerId");
      const auto seq = args.required<std::uint64_t>("seq");
      // With no such terminal there is nothing left to acknowledge, so a late call is answered
      // with null like one that was taken.
      if (auto consumer = find_output_consumer(backend_id)) consumer->acknowledge(consumer_id, seq);
      return core::Json(nullptr);
    }),

    core::sync_command("terminal_output_detach", [](const core::Args& args) -> core::CommandResult {
      const auto backend_id = args.required<std::string>("backendId");
      const auto consumer_id = args.required<std::string>("consumerId");
      // Detaching from a terminal that is not found counts as done, so the page may detach after
      // the terminal has ended.
      if (auto consumer = find_output_consumer(backend_id)) consumer->detach(consumer_id);
      return core::Json(nullptr);
    }),
  };
}

}  // namespace pallex::terminal
