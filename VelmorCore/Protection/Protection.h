#pragma once

#include <string>
#include <vector>

#include "Protection/ProtectionMode.h"
#include "Rules/TrafficRule.h"
#include "Support/Json.h"

namespace velmor {

// Records/Plan.h. The plan's folder also holds the action that carries a policy, so it sits above
// this one; the plan constructor is defined there.
struct Plan;

// The kill-switch policy: the armed mode with the rules and tunnelled networks of the plan it was
// armed for. The service checks every policy with validate() before it arms or restores it.
struct Protection {
    ProtectionMode mode;
    std::vector<TrafficRule> rules;
    std::vector<std::string> networks;  // private IPv4 prefixes routed through the tunnel

    // Unchecked.
    Protection(ProtectionMode mode, std::vector<TrafficRule> rules, std::vector<std::string> networks);

    // The policy for a plan. Throws Failure::protection for mode off or a proxy-only plan, then
    // Failure::localNetwork or Failure::rules for what the plan carries.
    Protection(ProtectionMode mode, const Plan& plan);

    // Strict, no rules, no networks: what the service holds when its stored policy is unreadable.
    static const Protection& locked();

    // Throws Failure::protection for mode off, then Failure::localNetwork, then Failure::rules.
    void validate() const;

    json::Ordered toJson() const;
    // Throws json::DecodeError; all three keys are required.
    static Protection fromJson(const json::Value& value);

    friend bool operator==(const Protection&, const Protection&) = default;
};

}  // namespace velmor
