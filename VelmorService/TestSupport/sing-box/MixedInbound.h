#pragma once

// The mixed inbound: SOCKS5 without authentication (CONNECT to an IPv4, IPv6 or domain address,
// the name resolved here) and HTTP CONNECT on one port, each forwarded directly with a plain TCP
// connection to the target. Buffers and connections are bounded; a client that does not finish
// its handshake within 10 seconds is dropped. A target named in `destinations` ("host:port") is
// reached at the address given there instead, as a far server would reach a host that only it
// can resolve.

#include <cstdint>
#include <utility>
#include <vector>
#include <string>

#include <asio/io_context.hpp>

namespace velmor::standin {

// Binds and listens at once (throws std::system_error naming the address), then serves on `io`
// until it stops.
void serveMixed(asio::io_context& io, const std::string& address, std::uint16_t port,
                const std::vector<std::pair<std::string, std::string>>& destinations = {});

}  // namespace velmor::standin
