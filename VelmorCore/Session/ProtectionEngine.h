#pragma once

#include <optional>

#include "Network/Network.h"
#include "Protection/Protection.h"
#include "Session/TunnelEngine.h"

namespace velmor {

// An engine that also owns the kill switch. The session asks at every use whether its engine is
// one; with a plain tunnel engine every protection step is skipped and no policy counts as armed.
class ProtectionEngine : public TunnelEngine {
public:
    // The armed policy; none when disarmed.
    virtual std::optional<Protection> policy() const = 0;
    // True while the standby tunnel that keeps the smart kill switch usable is alive.
    virtual bool standbyRunning() const = 0;
    // The kill-switch state is damaged (a stored policy could not be read): it is re-enforced and
    // reported until the user disarms.
    virtual bool needsReview() const = 0;
    // Arms the policy for this network, or disarms with none; afterwards policy() reports it.
    virtual void configureProtection(const std::optional<Protection>& policy, const Network& network) = 0;
    // Re-enforces the armed (or damaged) policy for this network. Throws Failure::verify when the
    // tunnel stopped answering, another Failure when protection cannot be confirmed.
    virtual void ensureProtection(const Network& network) = 0;
    virtual void endStandby() = 0;
};

}  // namespace velmor
