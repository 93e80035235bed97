/*
 * Runs sing-box as child processes, checks that each one works and keeps the firewall in step with
 * them. A start resolves the server, picks a loopback port, has sing-box check the configuration,
 * runs it and fetches a page through it before the latency is returned. One child carries the main
 * tunnel or proxy, another may stand by while protection is armed, and short-lived ones test a
 * server alone. Failures are thrown as Failure values, and a child that would not stop stays
 * recorded so that a later call can try again. Calls that change what runs first count a change,
 * so that older network readings are not reused.
 */
#include "Engine.h"

#include <thread>
#include <utility>

#include "Configuration/StandbyConfiguration.h"
#include "Configuration/TunnelConfiguration.h"
#include "LinuxPlatform/Files/ExecutableFile.h"
#include "LinuxPlatform/Network/LoopbackPorts.h"
#include "LinuxPlatform/PlatformTable/Platform.h"
#include "LinuxPlatform/Http/SocksProbe.h"
#include "Network/Address.h"
#include "Network/SystemNetwork.h"
#include "Rules/RuleStore.h"
#include "Rules/TrafficRule.h"
#include "Support/Failure.h"

namespace velmor {

namespace {

using std::chrono::milliseconds;

const std::vector<std::string> singBoxEnvironment = {"PATH=/usr/bin:/usr/sbin:/bin:/sbin"};
// Far more than sing-box needs to read a configuration; one that stops reading is not waited for.
constexpr milliseconds feedLimit{5000};

// Empty when the service cannot find its own path. The constructor stores the result as it is, and
// process puts it through the ownership check before any launch.
std::filesystem::path besideExecutable() {
    auto self = ownExecutable();
    if (!self) return {};
    return self->parent_path() / "sing-box";
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The server test and the clean second instance of a proxy plan with rules: the endpoint alone.
Plan probePlan(const Plan& plan) { return Plan{plan.endpoint, true, false, std::nullopt, std::nullopt, std::nullopt}; }

// A list holding nothing but skip rules counts as no rules, so launch then verifies the main
// instance directly and needs no second one.
bool hasRoutingRules(const Plan& plan) {
    if (!plan.trafficRules) return false;
    for (const auto& rule : *plan.trafficRules)
        if (rule.action != TrafficRule::Action::skip) return true;
    return false;
}

}  // namespace

// Takes "204 " followed by decimal seconds and gives milliseconds, using integers only. "204 1.5"
// has one fraction digit, padded from 5 to 500, and gives 1500; "204 1.0479" keeps the digits 047,
// drops the 9 and gives 1047.
std::optional<std::int64_t> probeLatency(const std::string& output) {
    if (!output.starts_with("204 ")) return std::nullopt;
    std::string_view seconds(output);
    seconds.remove_prefix(4);
    // Decimal seconds, read digit by digit so that 0.153 is 153 ms and not 152.
    std::size_t i = 0;
    std::int64_t whole = 0;
    while (i < seconds.size() && isDigit(seconds[i])) {
        // Checked before the multiplication, so whole never exceeds 10,000,000,009 and the final
        // product with 1000 fits easily in 64 bits.
        if (whole > 1'000'000'000) return std::nullopt;
        whole = whole * 10 + (seconds[i++] - '0');
    }
    // At least one digit must stand before the point: "204 .5" is refused, and so is "204 1."
    // further down.
    if (i == 0) return std::nullopt;
    std::int64_t fraction = 0;
    if (i < seconds.size() && seconds[i] == '.') {
        ++i;
        std::size_t digits = 0;
        while (i < seconds.size() && isDigit(seconds[i])) {
            if (digits < 3) fraction = fraction * 10 + (seconds[i] - '0');
            ++digits;
            ++i;
        }
        if (digits == 0) return std::nullopt;
        for (; digits < 3; ++digits) fraction *= 10;
    }
    // Anything after the number, even a newline, makes the whole output invalid.
    if (i != seconds.size()) return std::nullopt;
    return whole * 1000 + fraction;
}

// The host becomes an argument of dig, where a leading "-", "+" or "@" has a meaning of its own,
// so the first character must be a letter or digit. 253 is the longest a DNS name can be as text.
// Underscores are refused too.
bool digSafeHost(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    auto alnum = [](char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!alnum(host.front())) return false;
    for (char c : host)
        if (!alnum(c) && c != '.' && c != '-') return false;
    return true;
}

// The values are matched by position, so their order must follow the declaration of System. The
// last one leaves binary unset, which makes the constructor look beside the service's executable.
Engine::System Engine::System::live() {
    return {SystemNetwork::read,
            SystemNetwork::ownInterface,
            SystemNetwork::resolve,
            [] { return Clock::now(); },
            [](milliseconds interval) { std::this_thread::sleep_for(interval); },
            [](ChildProcess& child) { return child.stop(); },
            probeThroughSocks,
            std::nullopt};
}

Engine::Engine() : Engine(Firewall::Tools::system(), System::live()) {}

// binary_ reads system_ and not the moved-from parameter, so system_ has to be declared before
// binary_ in the class.
Engine::Engine(Firewall::Tools tools, System system)
    : system_(std::move(system)),
      firewall_(std::move(tools)),
      binary_(system_.binary ? *system_.binary : besideExecutable()) {
    // Rules a disarm cut short by a kill left without their record come off at start, so the
    // service's "off" is what the filter holds; when they will not, the firewall is damaged and
    // reports it.
    try {
        firewall_.settle();
    } catch (...) {
    }
}

void Engine::followChanges(std::shared_ptr<ChangeEpoch> epoch) {
    epoch_ = epoch;
    firewall_.followChanges(std::move(epoch));
}

// Makes the controller's cached network reading stale. Without an epoch it does nothing.
void Engine::touched() {
    if (epoch_) epoch_->changed();
}

// --- Running and probing sing-box ----------------------------------------------------------------

std::unique_ptr<ChildProcess> Engine::process(const std::string& mode, const std::string& config) {
    // Run as root: only a program nobody but root can have put or changed there.
    if (!rootOwnedProgram(binary_)) throw Failure::engine;
    // The configuration goes in through standard input, so it appears neither in a file nor in the
    // argument list.
    ChildLaunch launch{binary_.string(),
                       {mode, "-c", "stdin"},
                       singBoxEnvironment,
                       std::nullopt,
                       ChildStream::inherit(),
                       ChildStream::nullDevice(),
                       ChildStream::nullDevice()};
    // A service that dies (even by SIGKILL) takes its engines along: an orphan would hold the
    // tunnel device and ports that the next instance, which knows no child, must take anew.
    // Every launch comes from the one work-queue thread, which lives as long as the service.
    launch.endsWithLauncher = true;
    // The caller gets no handle when feeding fails, so the child has to be stopped here.
    auto fed = launchFed(std::move(launch), config, feedLimit);
    if (!fed.fed) {
        system_.stop(*fed.process);
        throw Failure::engine;
    }
    return std::move(fed.process);
}

// Without an armed policy, or for a literal address, the system lookup is enough. With one armed,
// a name is asked of the public resolver directly, from the source address of the given network;
// nothing is returned when no answer is usable.
std::optional<std::string> Engine::address(const std::string& host, const Network& network) {
    if (!firewall_.policy() || ipBytes(host)) return system_.resolve(host, network);
    if (!digSafeHost(host)) return std::nullopt;
    auto output = commandOutput(platform().dig, {"@" + platform().publicResolver, "+short", "+time=1", "+tries=1", "-b",
                                                 network.source, "-q", host, "-t", "A"});
    std::size_t begin = 0;
    while (begin < output.size()) {
        auto start = output.find_first_not_of(" \t\r\n\v\f", begin);
        if (start == std::string::npos) break;
        auto end = output.find_first_of(" \t\r\n\v\f", start);
        if (end == std::string::npos) end = output.size();
        std::string word = output.substr(start, end - start);
        begin = end;
        // dig +short also prints the alias names it passes through, so a name line may come before
        // the address line. Words that are not addresses are skipped and the first one that
        // resolves wins.
        if (!ipBytes(word)) continue;
        if (auto resolved = system_.resolve(word, network)) return resolved;
    }
    return std::nullopt;
}

// The proxy port is fixed, so whatever accepts there means busy, including an earlier child of
// this engine. That child must be stopped before another proxy launch.
std::uint16_t Engine::port(bool proxy) {
    if (proxy) {
        if (connectLoopback(proxyPort) == LoopbackConnect::accepted) throw Failure::busy;
        return proxyPort;
    }
    auto free = freeLoopbackPort();
    if (!free) throw Failure::engine;
    return *free;
}

bool Engine::listening(std::uint16_t port) { return connectLoopback(port) == LoopbackConnect::accepted; }

// Waits for the listener, and for the tunnel device if asked, then fetches the probe page through
// it and returns the latency in milliseconds. It does not stop the child on failure; that is left
// to the caller.
std::int64_t Engine::verify(ChildProcess& child, std::uint16_t listener, bool tunnel) {
    bool up = false;
    for (int poll = 0; poll < polls && !up; ++poll) {
        system_.sleep(pollInterval);
        if (!child.running()) throw Failure::engine;
        if (connectLoopback(listener) != LoopbackConnect::accepted) continue;
        if (tunnel && !system_.ownInterface()) continue;
        up = true;
    }
    if (!up) throw Failure::engine;

    const auto began = system_.now();
    const std::string url = "https://" + platform().probeHost + "/generate_204";
    // At most two attempts, of 6 and then 3 seconds. The second happens only if the first gave no
    // output at all and ended within retryWindow; output other than a valid 204 fails at once.
    for (int attempt = 0;; ++attempt) {
        const int limit = attempt == 0 ? 6 : 3;
        auto output = system_.probe(url, listener, std::chrono::seconds(limit));
        // Looked at before the output, so a child that died is reported as an engine failure and
        // not as an unreachable server.
        if (!child.running()) throw Failure::engine;
        if (tunnel && !system_.ownInterface()) throw Failure::engine;
        if (auto latency = probeLatency(output)) return *latency;
        if (!output.empty()) throw Failure::verify;
        if (attempt > 0 || system_.now() - began >= retryWindow) throw Failure::verify;
    }
}

std::int64_t Engine::launch(const Plan& plan, const Network& network, const std::filesystem::path& rules) {
    auto server = address(plan.endpoint.host, network);
    if (!server) throw Failure::path;
    const auto listener = port(plan.proxy);
    const bool armed = firewall_.policy().has_value();
    const auto config = configuration(plan, network, *server, listener, rules, armed);

    {
        auto checker = process("check", config);
        if (!checker->finished(checkLimit)) {
            system_.stop(*checker);
            throw Failure::engine;
        }
        auto end = checker->termination();
        if (!end || !end->succeeded()) throw Failure::engine;
    }

    // The configuration was built from this reading. If the network changed during the lookup or
    // the check, running it would use outdated values.
    if (system_.read(false) != network) throw Failure::conflict;

    // A failure from here on leaves child_ set, which is why start calls stop before it launches
    // again.
    child_ = process("run", config);
    rulesPort_ = listener;

    // A rule could send the probe elsewhere than through the endpoint, so the main instance is
    // only checked for accepting connections, and the latency comes from a second instance without
    // rules.
    if (plan.proxy && hasRoutingRules(plan)) {
        bool accepts = false;
        for (int attempt = 0; attempt < polls && !accepts; ++attempt) {
            if (!child_->running()) throw Failure::engine;
            accepts = listening(listener);
            if (!accepts) system_.sleep(pollInterval);
        }
        if (!accepts) throw Failure::engine;

        const auto second = port(false);
        const auto probeConfig = configuration(probePlan(plan), network, *server, second, RuleStore::shared().catalog());
        if (system_.read(false) != network) throw Failure::conflict;
        auto probe = process("run", probeConfig);
        std::int64_t latency;
        try {
            latency = verify(*probe, second, false);
        } catch (...) {
            system_.stop(*probe);
            throw;
        }
        system_.stop(*probe);
        if (!child_->running() || !listening(listener)) throw Failure::engine;
        return latency;
    }

    auto latency = verify(*child_, listener, !plan.proxy);
    lastVerified_ = system_.now();
    return latency;
}

// --- The tunnel engine -----------------------------------------------------------------------------

bool Engine::running() const { return child_ && child_->running(); }

std::optional<std::int64_t> Engine::rulesPort() const {
    if (!rulesPort_) return std::nullopt;
    return *rulesPort_;
}

// A staged rule package is tried first and confirmed only after a verified launch. Whatever fails,
// it is rejected and the active rules are launched instead.
std::int64_t Engine::start(const Plan& plan, const Network& network) {
    touched();
    const auto store = RuleStore::shared();
    if (auto staged = store.pending()) {
        try {
            const auto folder = store.folder(*staged);
            TrafficRule::checkPackage(folder);
            auto latency = launch(plan, network, folder);
            store.confirm(*staged);
            return latency;
        } catch (...) {
            stop();
            // stop keeps a child that would not end. Launching over it would lose its handle while
            // it may still hold the port or the tunnel device.
            if (running()) throw Failure::engine;
            try {
                store.reject(*staged);
            } catch (...) {
            }
        }
    }
    return launch(plan, network, store.activeFolder());
}

// Tests the server with an instance on its own free port, leaving child_ and the firewall alone.
// The latency is dropped; returning without a throw is the result.
void Engine::checkEndpoint(const Plan& plan, const Network& network) {
    auto server = address(plan.endpoint.host, network);
    if (!server) throw Failure::path;
    const auto listener = port(false);
    const auto config = configuration(probePlan(plan), network, *server, listener, RuleStore::shared().catalog());
    if (system_.read(true) != network) throw Failure::conflict;
    auto probe = process("run", config);
    try {
        verify(*probe, listener, false);
    } catch (...) {
        system_.stop(*probe);
        throw;
    }
    system_.stop(*probe);
}

// Does not report failure: child_ and rulesPort_ are kept when the child would not end, so callers
// must look at running() afterwards.
void Engine::stop() {
    if (!child_) return;
    touched();
    if (!system_.stop(*child_)) return;
    child_.reset();
    rulesPort_.reset();
}

// --- The protection engine ----------------------------------------------------------------------

std::optional<Protection> Engine::policy() const { return firewall_.policy(); }

bool Engine::standbyRunning() const { return standby_ && standby_->running(); }

bool Engine::needsReview() const { return firewall_.damaged(); }

void Engine::endStandby() {
    if (standby_) touched();
    if (standby_ && !system_.stop(*standby_)) throw Failure::engine;
    standby_.reset();
    standbyLink_.reset();
}

// When disarming, the standby ends first, so one that will not stop leaves the filter as it was.
// Otherwise the filter changes first and the old standby goes only once that succeeded.
void Engine::configureProtection(const std::optional<Protection>& policy, const Network& network) {
    touched();
    if (!policy) endStandby();
    firewall_.change(policy, network);
    endStandby();
}

// The upkeep of an armed policy: puts the rules back, then checks or restarts what runs behind
// them. Damage is tested before the policy because it counts even when nothing is armed.
void Engine::ensureProtection(const Network& network) {
    if (auto armed = firewall_.policy()) firewall_.enforce(*armed, network);
    if (firewall_.damaged()) throw Failure::filterStore;
    auto armed = firewall_.policy();
    if (!armed) return;

    if (network.systemDNS() || network.conflict()) {
        endStandby();
        if (running()) stop();
        throw Failure::protection;
    }

    // In strict mode a running engine is probed again once probeInterval has passed, or at once if
    // no check was recorded. A failed probe stops the engine, but the filter stays armed.
    if (armed->mode == ProtectionMode::strict && running() && rulesPort_ &&
        (!lastVerified_ || system_.now() - *lastVerified_ > probeInterval)) {
        try {
            verify(*child_, *rulesPort_, true);
        } catch (...) {
            stop();
            throw Failure::verify;
        }
        lastVerified_ = system_.now();
    }

    if (running()) return;
    if (armed->mode != ProtectionMode::smart) return;
    // The standby is kept only if it runs, was confirmed on this very network and still has its
    // device.
    if (standbyRunning() && standbyLink_ == network && system_.ownInterface()) return;
    restartStandby(network);
}

// Never returns: endStandby may throw first, otherwise this does. The callers rely on that to
// leave their wait.
void Engine::startFailed() {
    endStandby();
    throw Failure::protection;
}

// Needs an armed policy, since it is dereferenced unchecked. The parameter is ignored: the network
// is read anew once the old standby is gone.
void Engine::restartStandby(const Network&) {
    endStandby();
    const auto armed = *firewall_.policy();
    const auto fresh = system_.read(false);
    if (fresh.systemDNS() || fresh.conflict()) throw Failure::protection;
    const auto config = standby(armed, fresh, RuleStore::shared().activeFolder());
    touched();
    standby_ = process("run", config);

    bool up = false;
    for (int poll = 0; poll < polls && !up; ++poll) {
        system_.sleep(pollInterval);
        if (!standby_->running()) startFailed();
        up = system_.ownInterface().has_value();
    }
    if (!up) startFailed();
    // The configuration was built for the uplink in fresh, so a different one now makes this
    // standby useless.
    const auto confirmed = system_.read(true);
    if (confirmed.conflict() || confirmed.routes.uplink != fresh.routes.uplink) startFailed();

    firewall_.enforce(armed, confirmed);
    if (firewall_.damaged()) throw Failure::filterStore;
    // Set last: after an earlier failure it stays empty, matches no network, and the next
    // ensureProtection that needs a standby starts over.
    standbyLink_ = confirmed;
}

}  // namespace velmor
