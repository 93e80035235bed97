#pragma once

#include <cstdint>
#include <vector>

#include "Rules/TrafficRule.h"

namespace velmor {

// The session's steps that need the rules package: installing the shipped rules, staging a
// downloaded release, and checking a new plan's traffic rules against the package in use. Each
// throws on failure; the session maps what it throws.
class RuleHandling {
public:
    using Bytes = std::vector<std::uint8_t>;

    virtual ~RuleHandling() = default;

    virtual void install(const Bytes& archive) = 0;
    virtual void stage(const Bytes& envelope, const Bytes& archive) = 0;
    // Validates the rules and proves, for every named list they use, its file in the package.
    virtual void check(const std::vector<TrafficRule>& rules) = 0;
};

// What the session does while no rules package can be reached: nothing is installed or staged,
// and rules that name a list fail as they would against a missing package. Rules without named
// lists need no package and pass once they validate.
class NoRulesPackage : public RuleHandling {
public:
    void install(const Bytes& archive) override;
    void stage(const Bytes& envelope, const Bytes& archive) override;
    void check(const std::vector<TrafficRule>& rules) override;
};

}  // namespace velmor
