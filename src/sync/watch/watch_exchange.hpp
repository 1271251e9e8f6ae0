#pragma once
// One exchange with a running agent as a reply record: the line written, the
// reply line read back and read as a reply. A line that holds no reply is
// the failure invalid_reply.

#include "sync/watch/watch_helper.hpp"
#include "sync/watch/watch_reply.hpp"

namespace pallex::sync {

// Unbounded in time, as read_watch_helper_line: the caller races it against its limit.
core::Task<core::Result<WatchReply, WatchExchangeFailure>> read_watch_helper_reply(WatchHelperSession& helper,
                                                                                   std::optional<std::string> line);

}  // namespace pallex::sync
