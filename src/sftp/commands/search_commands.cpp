/*
 * Turns the arguments of a search command into one request record, awaits the search and writes
 * its result as JSON, or passes its error on.
 */
#include "sftp/commands.hpp"
#include "sftp/search.hpp"

namespace pallex::sftp {

// Remote search, cancelled through file_operation_cancel with its opId.
core::Commands search_commands() {
  return {
    core::async_command("sftp_search", [](core::Args a) -> core::Task<core::CommandResult> {
      // The braces fill the record by position, and neighbouring strings swapped here would still
      // compile.
      SearchRequest request{a.required<std::string>("opId"), a.required<std::string>("sessionId"), a.path("root"),
                            a.required<std::string>("query"), a.required<bool>("showHidden")};
      auto job = sftp_search(std::move(request));
      auto result = co_await std::move(job);
      if (!result) co_return std::move(result).error();
      co_return write_search_result(*result);
    }),
  };
}

}  // namespace pallex::sftp
