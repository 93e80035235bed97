#include "Session/PackageRules.h"

#include <string_view>

#include "Rules/RuleBundle.h"
#include "Rules/RuleStore.h"

namespace velmor {

namespace {

std::string_view text(const RuleHandling::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

void PackageRules::install(const Bytes& archive) { RuleBundle::install(text(archive), RuleBundle::directory()); }

void PackageRules::stage(const Bytes& envelope, const Bytes& archive) {
    RuleStore::shared().stage(text(envelope), text(archive));
}

void PackageRules::check(const std::vector<TrafficRule>& rules) {
    // Only the failure counts: it validates the rules and proves every list they name.
    TrafficRule::policy(rules, RuleStore::shared().catalog());
}

}  // namespace velmor
