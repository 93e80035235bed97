#pragma once

#include "Session/RuleHandling.h"

namespace velmor {

// The session's rule steps against the rules package on disk: the shipped archive installs into
// the shipped package's folder, a downloaded release is staged in the release store, and a plan's
// rules are checked against the folder the store names as in use.
class PackageRules : public RuleHandling {
public:
    void install(const Bytes& archive) override;
    void stage(const Bytes& envelope, const Bytes& archive) override;
    void check(const std::vector<TrafficRule>& rules) override;
};

}  // namespace velmor
