/*
 * Turns one line exchanged with the agent into a typed reply, passing on read failures unchanged
 * and adding its own for a line that does not parse.
 */
#include "sync/watch/watch_exchange.hpp"

namespace pallex::sync {

core::Task<core::Result<WatchReply, WatchExchangeFailure>> read_watch_helper_reply(WatchHelperSession& helper,
                                                                                   std::optional<std::string> line) {
  auto reading = read_watch_helper_line(helper, std::move(line));
  auto read = co_await std::move(reading);
  if (!read) co_return read.error();
  auto reply = deserialize_reply(*read);
  if (!reply) co_return WatchExchangeFailure::InvalidReply;
  co_return std::move(*reply);
}

}  // namespace pallex::sync
