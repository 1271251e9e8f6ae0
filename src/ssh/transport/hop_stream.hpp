#pragma once
// The stream that carries a later jump hop: a direct-tcpip channel on the hop
// before it, moved to and from one end of a local socket pair by a pump on
// that hop's strand. The next hop's SSH session talks over the other end as
// over any socket.
//
// The pump is the only user of the hop's libssh session once the hop is
// logged in, and it holds the hop: a jump hop lives as long as the connection
// it carries. The pump ends when either side ends (it then closes the channel
// and its end of the pair) or when the hop's transport fails or is disconnected.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "ssh/transport/connection.hpp"
#include "ssh/transport/hop_chain.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace pallex::ssh {

// A HopStreamOpener (ssh/transport/hop_chain.hpp): the descriptor of the pair's
// other end, owned by the caller, with the pump's carrier; or the reason the
// channel was not opened.
core::Task<core::Result<HopStream>> open_hop_stream(std::shared_ptr<SshConnection> via, std::string host,
                                              std::uint16_t port);

}  // namespace pallex::ssh
