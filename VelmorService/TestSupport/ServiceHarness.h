#pragma once

// The real service program for tests, inside network namespaces of its own (a home namespace with
// an uplink to a router namespace), against test folders and stand-ins: the platform table comes
// from a root-owned platform file, the console user from a root-owned file, pfctl is the stand-in
// with its state in the test folder, sing-box the stand-in beside a copy of the program.
//
// Clients are copies of a small relay program that connects to the control socket (as a given
// uid) and relays bytes to one end of a socket pair, so the test speaks frames as the peer while
// the service checks the relay's process and code hash.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LinuxPlatform/Peers/ControlFrame.h"
#include "Process/ChildProcess.h"
#include "Records/Request.h"
#include "Records/Response.h"
#include "Support/Json.h"
#include "TestSupport/HttpsServer.h"
#include "TestSupport/NetNamespace.h"
#include "TestSupport/TempDir.h"

namespace velmor::testing {

// Uids without accounts, for the console user and for strangers.
inline constexpr std::uint32_t consoleUid = 4242;
inline constexpr std::uint32_t strangerUid = 4343;

class ServiceClient {
public:
    ServiceClient(int fd, std::unique_ptr<ChildProcess> relay);
    ~ServiceClient();
    ServiceClient(const ServiceClient&) = delete;
    ServiceClient& operator=(const ServiceClient&) = delete;

    // Sends raw bytes as they are, once the service's greeting came (as a client must wait for
    // it); false when the service closed the connection instead.
    bool sendBytes(const std::string& bytes);
    bool send(const ControlFrame& frame);
    // Waits for the greeting (once); false when the connection ended or none came in time.
    bool greeted(std::chrono::milliseconds within = std::chrono::seconds(20));
    // For a connection taken over after its greeting went to another.
    void assumeGreeted() { greeted_ = true; }
    controlframe::ReadResult receive(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // One call with a fresh call id: the answer's payload, or none when the connection ended or
    // the answer did not come in time. An answer for another call id fails the test.
    std::optional<std::string> call(const Request& request, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // A call whose answer must be a response.
    std::optional<Response> perform(const Request& request);
    // Ends the test's side; the relay then ends and the service sees the connection close.
    void end();
    // Whether the relay has ended (the service closed its side), waiting up to `within`.
    bool relayEnded(std::chrono::milliseconds within);
    // The relay's process (or whatever program stands in its place).
    pid_t pid() const;

private:
    int fd_ = -1;
    std::unique_ptr<ChildProcess> relay_;
    std::uint64_t next_ = 1;
    bool greeted_ = false;
};

class ServiceHarness {
public:
    // The built service program and the built tool stand-ins.
    ServiceHarness();
    // The service program and the tool stand-ins of an installed helper folder.
    explicit ServiceHarness(const std::filesystem::path& installed);
    // The tool stand-ins of an installed helper folder with another build of the service program.
    ServiceHarness(const std::filesystem::path& installed, const std::filesystem::path& serviceProgram);
    ~ServiceHarness();
    ServiceHarness(const ServiceHarness&) = delete;
    ServiceHarness& operator=(const ServiceHarness&) = delete;

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path program() const { return dir_.path() / "engine" / "velmor-service"; }
    std::filesystem::path relay() const { return dir_.path() / "client" / "velmor-control-relay"; }
    // A copy of the relay that differs by one byte, so its code hash differs.
    std::filesystem::path otherRelay() const { return dir_.path() / "client" / "other-relay"; }
    std::string hash() const { return hash_; }
    std::filesystem::path socket() const { return dir_.path() / "run" / "control"; }
    std::filesystem::path record() const { return dir_.path() / "state" / "protection"; }
    std::filesystem::path pfctlLog() const { return dir_.path() / "pfctl.log"; }
    // The seam of the test's pfctl: a shell pattern of the arguments (the anchor spelled out)
    // whose run holds after its work, and the file that then holds the held run's pid.
    std::filesystem::path pfctlHold() const { return dir_.path() / "pfctl-hold"; }
    std::filesystem::path pfctlHeld() const { return dir_.path() / "pfctl-held"; }
    // The service's rule store (the platform table's "rulesStore"): the harness's own folder unless
    // the test points it elsewhere before start (a staged install's store).
    const std::filesystem::path& rulesStore() const { return rulesStore_; }
    void useRulesStore(const std::filesystem::path& store);
    // The root-owned platform file the program is pointed at (VELMOR_PLATFORM_FILE).
    const std::string& platformFile() const { return platformFile_; }
    const NetNamespace& home() const { return home_; }
    // The uplink's router, beyond which every outside address lies.
    const NetNamespace& router() const { return router_; }

    // Writes the console user file; none removes it.
    void setConsoleUser(std::optional<std::uint32_t> uid) const;

    // Before start: an HTTPS server of the test in the home namespace answers the tunnel probe
    // (204), and the service's curl trusts it.
    void serveProbe();
    // Processes running the sing-box copy beside the program.
    std::vector<pid_t> singBoxes() const;

    // Before start: one more variable of the service's environment ("NAME=value").
    void addEnvironment(std::string variable) { environment_.push_back(std::move(variable)); }
    // Starts the service with the hash and waits for its socket.
    void start();
    // Starts it as systemd socket activation would: systemd-socket-activate listens on
    // activationSocket() and hands that socket to the program on the first connection. The
    // socket passes senders as the socket unit makes it, unless `passSenders` is false;
    // `beforeStart` runs once it listens, and a connection it makes waits there for the program.
    void startActivated(bool passSenders = true, const std::function<void()>& beforeStart = {});
    std::filesystem::path activationSocket() const { return dir_.path() / "activation" / "control"; }
    // The service's pid, while started.
    pid_t pid() const;
    // SIGKILL, and the end reaped.
    void kill();
    // When the running service was started (its socket appeared).
    std::chrono::steady_clock::time_point started() const { return started_; }

    // Runs the program once in the home namespace with these arguments (as `uid` when given).
    CommandResult runOnce(const std::vector<std::string>& arguments, std::optional<std::uint32_t> uid = {}) const;

    // A client from `program` (the relay by default) running as `uid` (root when none).
    std::unique_ptr<ServiceClient> connect(std::optional<std::uint32_t> uid = consoleUid,
                                           std::optional<std::filesystem::path> program = {},
                                           std::optional<std::filesystem::path> socket = {}) const;

    // A client from any command (its first word an absolute path) with the test's end of the
    // socket pair as its standard input, and `environment` as its whole environment when given.
    std::unique_ptr<ServiceClient> connectThrough(const std::vector<std::string>& command,
                                                  std::optional<std::vector<std::string>> environment = {}) const;
    // Stops and continues the service's process, as a busy machine would hold it.
    void pause() const;
    void resume() const;
    // The service's resident and peak resident memory, in kilobytes (VmRSS, VmHWM).
    std::size_t residentKilobytes() const;
    std::size_t peakKilobytes() const;

    // nft in the home namespace.
    CommandResult nft(const std::vector<std::string>& arguments) const;
    bool tablePresent() const;
    // Open descriptors of the running service.
    std::size_t openDescriptors() const;

private:
    struct Programs {
        std::filesystem::path service;
        std::string tools;  // the folder of the tool stand-ins
    };
    explicit ServiceHarness(const Programs& programs);

    TempDir dir_;
    std::filesystem::path rulesStore_ = dir_.path() / "helper" / "velmor-rules";
    NetNamespace home_, router_;
    std::string hash_;
    std::string platformFile_;
    json::Value table_;
    std::vector<std::string> environment_;
    std::optional<HttpsServer> probe_;
    std::unique_ptr<ChildProcess> service_;
    std::chrono::steady_clock::time_point started_{};
};

// A read with revision 0; a strict protection request at the revision; a whole-machine tunnel to
// a server beyond the router at the revision.
Request readRequest();
Request strictRequest(std::uint64_t revision);
Request applyRequest(std::uint64_t revision);

// A provider's subscription body: base64 of vless links of two servers beyond the router,
// "Amsterdam" and "Frankfurt".
std::string subscriptionBody();

// Whether the condition holds within the time, checked every 20 ms.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within);

}  // namespace velmor::testing
