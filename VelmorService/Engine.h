#pragma once

// The service's engine: runs sing-box as the tunnel, the local proxy, the server test and the
// standby of smart protection, proves a tunnel with an HTTPS probe through its local SOCKS port,
// and owns the kill-switch firewall.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Firewall.h"
#include "Network/Network.h"
#include "Process/ChildProcess.h"
#include "Records/Plan.h"
#include "Session/ProtectionEngine.h"

namespace velmor {

class Engine : public ProtectionEngine {
public:
    using Clock = std::chrono::steady_clock;

    // What the engine reads of the system, replaceable in tests.
    struct System {
        std::function<Network(bool running)> read;
        std::function<std::optional<std::string>()> ownInterface;
        std::function<std::optional<std::string>(const std::string& host, const Network&)> resolve;
        std::function<Clock::time_point()> now;
        std::function<void(std::chrono::milliseconds)> sleep;
        // Ends a child: terminate, 2 s, kill, 1 s; whether it is gone.
        std::function<bool(ChildProcess&)> stop;
        // The tunnel's probe: an HTTPS GET of the URL through the SOCKS port within the limit,
        // answered as curl's "%{http_code} %{time_appconnect}"; empty when it did not end.
        std::function<std::string(const std::string& url, std::uint16_t port, std::chrono::seconds limit)> probe;
        // The sing-box program; none takes the one beside this process's executable.
        std::optional<std::filesystem::path> binary;

        static System live();
    };

    Engine();
    Engine(Firewall::Tools tools, System system);

    Firewall& firewall() { return firewall_; }
    // The count of changes shared with the controller: the engine counts its own (a tunnel or a
    // standby started or ended, protection changed), and its firewall verifies again after one.
    void followChanges(std::shared_ptr<ChangeEpoch> epoch);
    const std::filesystem::path& binary() const { return binary_; }

    // TunnelEngine
    bool running() const override;
    std::optional<std::int64_t> rulesPort() const override;
    void checkEndpoint(const Plan& plan, const Network& network) override;
    std::int64_t start(const Plan& plan, const Network& network) override;
    void stop() override;

    // ProtectionEngine
    std::optional<Protection> policy() const override;
    bool standbyRunning() const override;
    bool needsReview() const override;
    void configureProtection(const std::optional<Protection>& policy, const Network& network) override;
    void ensureProtection(const Network& network) override;
    void endStandby() override;

    // The probe's and the wait's fixed values.
    static constexpr std::uint16_t proxyPort = 8082;
    static constexpr int polls = 32;
    static constexpr std::chrono::milliseconds pollInterval{75};
    static constexpr std::chrono::seconds checkLimit{3};
    static constexpr std::chrono::seconds retryWindow{3};
    static constexpr std::chrono::milliseconds probeInterval{15000};

private:
    std::unique_ptr<ChildProcess> process(const std::string& mode, const std::string& config);
    std::optional<std::string> address(const std::string& host, const Network& network);
    std::uint16_t port(bool proxy);
    static bool listening(std::uint16_t port);
    std::int64_t verify(ChildProcess& child, std::uint16_t listener, bool tunnel);
    std::int64_t launch(const Plan& plan, const Network& network, const std::filesystem::path& rules);
    void restartStandby(const Network& network);
    void startFailed();
    void touched();

    System system_;
    Firewall firewall_;
    std::unique_ptr<ChildProcess> standby_;
    std::optional<Network> standbyLink_;
    // None: the distant past.
    std::optional<Clock::time_point> lastVerified_;
    std::unique_ptr<ChildProcess> child_;
    std::optional<std::uint16_t> rulesPort_;
    const std::filesystem::path binary_;
    std::shared_ptr<ChangeEpoch> epoch_;
};

// The latency in milliseconds that curl's "%{http_code} %{time_appconnect}" answer reports for a
// 204, truncated; none for anything else.
std::optional<std::int64_t> probeLatency(const std::string& output);

// Whether a server name may go to dig: a letter or digit, then up to 252 letters, digits, dots
// or hyphens.
bool digSafeHost(const std::string& host);

}  // namespace velmor
