#pragma once

// A small SOCKS5 proxy on 127.0.0.1 (ephemeral port) for download tests: no authentication,
// CONNECT only; whatever destination is asked for, it connects to 127.0.0.1:<targetPort> and
// relays. It records each destination as asked ("name:port" for a host name, "ip:port" for an
// address), so a test can see that the client left the name to the proxy.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmor::testing {

class SocksServer {
public:
    enum class Mode {
        relay,   // connect and relay
        refuse,  // answer every request with "connection refused"
        stall,   // accept the connection and never answer
    };

    explicit SocksServer(int targetPort, Mode mode = Mode::relay);
    ~SocksServer();
    SocksServer(const SocksServer&) = delete;
    SocksServer& operator=(const SocksServer&) = delete;

    int port() const { return port_; }
    std::vector<std::string> destinations() const;

private:
    void run();
    void serve(int fd);
    void relay(int client, int server);

    int targetPort_;
    Mode mode_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> destinations_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

}  // namespace velmor::testing
