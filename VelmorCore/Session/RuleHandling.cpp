#include "Session/RuleHandling.h"

#include "Support/Failure.h"

namespace velmor {

void NoRulesPackage::install(const Bytes&) { throw Failure::rules; }

void NoRulesPackage::stage(const Bytes&, const Bytes&) { throw Failure::rules; }

void NoRulesPackage::check(const std::vector<TrafficRule>& rules) {
    TrafficRule::validate(rules);
    // Skipped rules load nothing; any other named list would need its file.
    for (const auto& rule : rules)
        if (rule.type == TrafficRule::Kind::set && rule.action != TrafficRule::Action::skip) throw Failure::rules;
}

}  // namespace velmor
