#pragma once

// The real engine in network namespaces made by the test: a home namespace with an uplink to an
// "isp" namespace that also holds an outside host, the built tool stand-ins (pfctl behind a
// wrapper that refuses to run in any other namespace), the sing-box stand-in as a root-owned copy
// beside nothing but its control file, and an HTTPS server of the test answering the probe.

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Engine.h"
#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Network/SystemNetwork.h"
#include "TestSupport/HttpsServer.h"
#include "TestSupport/NetNamespace.h"
#include "TestSupport/OutsideHost.h"
#include "TestSupport/TempDir.h"

namespace velmor::testing {

class LiveEngine {
public:
    // The resolver the engine asks under protection, on the router; it knows one name.
    static constexpr const char* resolver = "192.168.77.1";
    static constexpr const char* serverName = "ams.example.net";

    LiveEngine();
    ~LiveEngine();
    LiveEngine(const LiveEngine&) = delete;
    LiveEngine& operator=(const LiveEngine&) = delete;

    // A fresh engine on the live system of the home namespace, with the copy of sing-box.
    std::unique_ptr<Engine> makeEngine() const;
    std::string singBox() const { return (dir.path() / "engine" / "sing-box").string(); }

    // Calls the body on the harness's thread inside the home namespace with the test's platform
    // table; the engine's children it starts live on after the call.
    template <class F>
    auto inside(F&& body) {
        return thread.run(std::forward<F>(body));
    }
    Network read(bool running) { return inside([&] { return SystemNetwork::read(running); }); }

    // Whether a TCP connection from a fresh process of group `gid` in the home namespace reaches
    // the outside host.
    bool outsideReachable(gid_t gid);
    // Whether a fresh process of group `gid` fetches from the outside host through the SOCKS port.
    bool outsideThroughProxy(gid_t gid, std::int64_t port);

    // The names the resolver was asked for, in order.
    std::vector<std::string> resolverQueries() const;

    // Processes running the sing-box copy.
    std::vector<pid_t> singBoxProcesses() const;
    // SIGKILL to every one of them, waiting until they are gone.
    void killSingBoxes() const;

    TempDir dir;
    NetNamespace home{"live"};
    NamespaceThread thread{home};
    NetNamespace isp{"liveisp"};
    Platform table;
    std::optional<PlatformOverride> tableInForce;
    std::optional<HttpsServer> probeServer;
    std::optional<OutsideHost> outside;

private:
    void answer(int fd);

    int resolverSocket_ = -1;
    std::optional<std::thread> resolverThread_;
    mutable std::mutex mutex_;
    std::vector<std::string> queries_;
    int stopPipe_[2] = {-1, -1};
};

// The environment of a running process, one "NAME=value" entry each.
std::vector<std::string> processEnvironment(pid_t pid);

}  // namespace velmor::testing
