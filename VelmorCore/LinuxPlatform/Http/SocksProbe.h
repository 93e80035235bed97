#pragma once

// The tunnel's liveness probe in this process (libcurl): one HTTPS GET through a SOCKS5 port on
// 127.0.0.1, the host name resolved by the proxy, its body dropped. Starting curl for it cost
// more CPU than everything else the service does at rest.

#include <chrono>
#include <cstdint>
#include <string>

namespace velmor {

// The answer as curl's --write-out "%{http_code} %{time_appconnect}" gives it ("204 0.153021";
// "000 0.000000" when no answer came within the limit). The trusted certificates are those curl
// would take: the bundle CURL_CA_BUNDLE names, else the system's.
std::string probeThroughSocks(const std::string& url, std::uint16_t port, std::chrono::seconds limit);

}  // namespace velmor
