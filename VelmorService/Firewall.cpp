#include "Firewall.h"

#include <set>
#include <system_error>

#include "LinuxPlatform/Files/AtomicFile.h"
#include "LinuxPlatform/PlatformTable/Platform.h"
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
    // Temporary files of writes cut short by a kill.
    removeLeftoverTemporaries(record_);
    removeLeftoverTemporaries(token_);
    try {
        auto text = readFileIfPresent(record_, maxRecordBytes);
        if (!text) return;
        if (text->size() > maxRecordBytes) throw Failure::filterStore;
        auto restored = Protection::fromJson(json::parse(*text));
        restored.validate();
        policy_ = std::move(restored);
    } catch (...) {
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
    auto rules = PacketFilter::rules(policy, network, tunnel, group_, workPeers);
    std::optional<std::uint64_t> epoch;
    if (epoch_) {
        epoch = epoch_->current();
        if (verified_ && verified_->epoch == *epoch && verified_->rules == rules) return;
    }
    verified_.reset();
    filter_.install(rules);
    // Counted before the install: its own load is a notice, so the next enforce verifies once
    // more and only then rests.
    if (epoch) verified_ = Verified{*epoch, std::move(rules)};
}

void Firewall::change(const std::optional<Protection>& policy, const Network& network) {
    if (!policy) {
        if (!policy_ && !damaged_ && !present(token_)) return;
        // The record goes first: a kill before the rules are gone leaves no record, and the next
        // start removes the rules it finds (settle); the other order left a record of a policy
        // whose rules were gone, open while the service was down and armed again at its start.
        std::optional<std::string> previous;
        if (present(record_)) {
            try {
                previous = readFileIfPresent(record_, maxRecordBytes);
            } catch (const std::system_error&) {
                // A damaged record is not worth putting back.
            }
            std::filesystem::remove(record_);
        }
        verified_.reset();
        try {
            filter_.remove();
        } catch (...) {
            // Still in force: so is its record.
            if (previous) {
                try {
                    writeRecord(*previous);
                } catch (...) {
                }
            }
            throw;
        }
        damaged_ = false;
        policy_.reset();
        return;
    }

    if (damaged_) throw Failure::filterStore;
    if (network.conflict()) throw Failure::filterConflict;
    if (network.work != Work::none && network.work != Work::split) throw Failure::filterNetwork;
    policy->validate();
    if (policy->mode == ProtectionMode::smart) (void)standby(*policy, network, RuleStore::shared().activeFolder());
    if (network.work == Work::split && peers(network).empty()) throw Failure::filterNetwork;
    std::string text = json::write(policy->toJson());

    // The record is written before the rules change, so a kill at any step leaves a record of
    // what the filter holds or is about to hold, which the next start enforces.
    bool recorded = false;
    try {
        writeRecord(text);
        recorded = true;
        enforce(*policy, network);
    } catch (...) {
        auto failure = std::current_exception();
        if (policy_) {
            try {
                if (recorded) writeRecord(json::write(policy_->toJson()));
            } catch (...) {
                // The record names a policy that is not in force.
                damaged_ = true;
            }
            try {
                enforce(*policy_, network);
            } catch (...) {
            }
        } else {
            if (recorded) {
                std::error_code error;
                std::filesystem::remove(record_, error);
                if (error) damaged_ = true;
            }
            if (present(token_)) {
                verified_.reset();
                try {
                    filter_.remove();
                } catch (...) {
                    damaged_ = true;
                }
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

void Firewall::settle() {
    if (policy_ || damaged_ || !present(token_)) return;
    // Rules without a record: a disarm (or a rolled-back arm) was cut short. What the service
    // reports, off, is made true.
    verified_.reset();
    try {
        filter_.remove();
    } catch (...) {
        damaged_ = true;
        throw;
    }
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
