/*
 * Keeps the kill switch off, armed or damaged, and keeps the packet-filter rules, the record file
 * and the policy in memory in step. Construction reads the record and nothing more of the system's
 * state. To arm, change() refuses bad input first, loads the rules through enforce(), writes the
 * record and only then takes over the policy. To disarm, it removes rules, record and policy in
 * that order, which is also the one way to clear damage. The rules are built for the group drawn
 * at construction, so enforce() adopts that group before it loads them.
 */
#include "Firewall.h"

#include <set>
#include <system_error>

#include "LinuxPlatform/AtomicFile.h"
#include "LinuxPlatform/Platform.h"
#include "Network/Address.h"
#include "Network/SystemNetwork.h"
#include "Process/ChildProcess.h"
#include "Configuration/StandbyConfiguration.h"
#include "Protection/PfctlRunner.h"
#include "Protection/TunnelGroup.h"
#include "Rules/RuleStore.h"
#include "Support/Failure.h"
#include "Support/Json.h"

namespace velmor {

namespace {

// Far above any valid policy (200 rules of bounded length and a handful of networks).
constexpr std::size_t maxRecordBytes = 1 << 20;

// Uses symlink_status, so a dangling link still counts as present; a status error counts as
// absent.
bool present(const std::filesystem::path& path) {
    std::error_code error;
    auto status = std::filesystem::symlink_status(path, error);
    return !error && status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

Firewall::Tools Firewall::Tools::system() {
    return {PfctlRunner{}, TunnelGroup::adopt, SystemNetwork::ownInterface};
}

Firewall::Firewall() : Firewall(Tools::system()) {}

// Members initialise in declaration order, so filter_ must stay declared after group_, tools_ and
// token_, which it is built from. Both paths are taken from platform() once, here; a later
// platform change does not reach this object.
Firewall::Firewall(Tools tools)
    : group_(TunnelGroup::draw()),
      tools_(std::move(tools)),
      record_(platform().protectionRecord),
      token_(platform().pfToken),
      filter_(group_, token_, tools_.pfctl) {
    restore();
}

void Firewall::restore() {
    try {
        auto text = readFileIfPresent(record_, maxRecordBytes);
        if (!text) return;
        if (text->size() > maxRecordBytes) throw Failure::filterStore;
        auto restored = Protection::fromJson(json::parse(*text));
        restored.validate();
        policy_ = std::move(restored);
    } catch (...) {
        // Whatever failed above, the locked policy takes over and change() refuses to arm until a
        // disarm.
        policy_ = Protection::locked();
        damaged_ = true;
    }
}

void Firewall::writeRecord(const std::string& text) const {
    // The record holds the user's rules and networks: for root's eyes only.
    writeFileAtomically(record_, text, 0600);
}

void Firewall::enforce(const Protection& policy, const Network& network) {
    tools_.adoptGroup(group_);
    auto tunnel = tools_.ownInterface();
    auto workPeers = peers(network);
    filter_.install(PacketFilter::rules(policy, network, tunnel, group_, workPeers));
}

void Firewall::change(const std::optional<Protection>& policy, const Network& network) {
    if (!policy) {
        // A token file left by an earlier run still needs removal, even with no policy and no
        // damage.
        if (!policy_ && !damaged_ && !present(token_)) return;
        filter_.remove();
        if (present(record_)) std::filesystem::remove(record_);
        damaged_ = false;
        policy_.reset();
        return;
    }

    if (damaged_) throw Failure::filterStore;
    if (network.conflict()) throw Failure::filterConflict;
    if (network.work != Work::none && network.work != Work::split) throw Failure::filterNetwork;
    policy->validate();
    // The result is dropped; the call is made for the failure it may throw, before any rule
    // changes.
    if (policy->mode == ProtectionMode::smart) (void)standby(*policy, network, RuleStore::shared().activeFolder());
    if (network.work == Work::split && peers(network).empty()) throw Failure::filterNetwork;
    std::string text = json::write(policy->toJson());

    try {
        enforce(*policy, network);
        writeRecord(text);
    } catch (...) {
        auto failure = std::current_exception();
        if (policy_) {
            // A failure of the rollback is swallowed, so the caller gets the one that caused it.
            try {
                enforce(*policy_, network);
            } catch (...) {
            }
        } else if (present(token_)) {
            try {
                filter_.remove();
            } catch (...) {
                damaged_ = true;
            }
        }
        try {
            std::rethrow_exception(failure);
        } catch (Failure) {
            throw;
        } catch (...) {
            throw Failure::filterStore;
        }
    }
    policy_ = *policy;
}

std::vector<std::string> Firewall::peersFromListing(const std::string& listing) {
    std::set<std::string> found;
    std::size_t begin = 0;
    while (begin <= listing.size()) {
        auto end = listing.find('\n', begin);
        if (end == std::string::npos) end = listing.size();
        std::string_view line(listing.data() + begin, end - begin);
        begin = end + 1;
        if (line.empty() || line.front() != 'n') continue;
        auto arrow = line.find("->");
        if (arrow == std::string_view::npos) continue;
        auto peer = line.substr(arrow + 2);
        // The last colon splits off the port: [fd00::5]:443 gives [fd00::5], then fd00::5 without
        // its brackets.
        auto colon = peer.rfind(':');
        if (colon == std::string_view::npos) continue;
        auto host = peer.substr(0, colon);
        while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
        while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
        if (ipBytes(host)) found.emplace(host);
    }
    return {found.begin(), found.end()};
}

std::vector<std::string> Firewall::peers(const Network& network) {
    if (network.work != Work::split && network.work != Work::managed) return {};
    return peersFromListing(commandOutput(platform().lsof, {"-nP", "-a", "-u", "root", "-c", "/^openconnect$/", "-i", "-Fn"}));
}

}  // namespace velmor
