#pragma once

// The service's kill-switch state: the armed policy, the damaged flag, the private group whose
// traffic the packet-filter rules let through, and the protection record that carries the armed
// policy across restarts and crashes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ChangeEpoch.h"
#include "Network/Network.h"
#include "Protection/PacketFilter.h"
#include "Protection/Protection.h"

namespace velmor {

class Firewall {
public:
    // What the firewall does to the system besides its record, replaceable in tests.
    struct Tools {
        PacketFilter::Runner pfctl;
        // Makes the group the process's effective group (Failure::filterEnable when it cannot).
        std::function<void(std::uint32_t)> adoptGroup;
        std::function<std::optional<std::string>()> ownInterface;

        // pfctl, the group switch and the tunnel device of the real system.
        static Tools system();
    };

    // Restores the recorded policy; an unreadable or invalid record leaves the locked policy and
    // the damaged flag. Runs no packet-filter command; removes temporary files of the record and
    // the token left by a kill.
    Firewall();
    explicit Firewall(Tools tools);

    std::uint32_t group() const { return group_; }
    const std::optional<Protection>& policy() const { return policy_; }
    bool damaged() const { return damaged_; }

    // Arms (or re-arms) the policy for the network, or disarms with none. A failure leaves the
    // previous state in force (or, from off, damaged when the rules could not be removed).
    void change(const std::optional<Protection>& policy, const Network& network);
    // With nothing armed and nothing damaged, removes the rules a cut-short disarm left behind
    // (an enable token without a record). Sets the damaged flag and throws when they stay.
    void settle();
    // Loads the anchor for the policy on this network under the firewall's group. While the
    // epoch counts no change since the last verified install of the same text, nothing is read.
    void enforce(const Protection& policy, const Network& network);
    // The count of changes that makes an enforce read and verify the filter again; without one
    // every enforce does.
    void followChanges(std::shared_ptr<ChangeEpoch> epoch) { epoch_ = std::move(epoch); }

    // The peer addresses of the corporate VPN client's internet sockets (split and managed work
    // networks only).
    static std::vector<std::string> peers(const Network& network);
    // The lsof answer read as peer addresses, without duplicates.
    static std::vector<std::string> peersFromListing(const std::string& listing);

private:
    void restore();
    void writeRecord(const std::string& text) const;

    const std::uint32_t group_;
    Tools tools_;
    const std::filesystem::path record_;
    const std::filesystem::path token_;
    PacketFilter filter_;
    std::optional<Protection> policy_;
    bool damaged_ = false;
    std::shared_ptr<ChangeEpoch> epoch_;
    struct Verified {
        std::uint64_t epoch;
        std::string rules;
    };
    std::optional<Verified> verified_;
};

}  // namespace velmor
