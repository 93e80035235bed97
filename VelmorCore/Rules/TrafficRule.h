#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "Network/DomainName.h"
#include "Support/Json.h"

namespace velmor {

// One routing instruction from the user's rules editor.
struct TrafficRule {
    enum class Kind { set, domain, domain_suffix, domain_keyword, ip_cidr };
    enum class Action { direct, vpn, block, skip };

    Kind type = Kind::domain;
    std::string value;
    Action action = Action::direct;

    bool operator==(const TrafficRule&) const = default;

    json::Ordered toJson() const;
    // Throws json::DecodeError for a missing key or an unknown kind or action.
    static TrafficRule fromJson(const json::Value& value);

    // Throws Failure::rules at the first rule that is not acceptable.
    static void validate(const std::vector<TrafficRule>& rules);

    // Every list a rules package carries: the ones a user may name, then "private" and "allow".
    static const std::vector<std::string>& packageLists();

private:
    // The lists a user may name with kind set.
    static const std::set<std::string>& lists();
};

std::string_view rawValue(TrafficRule::Kind kind);
std::string_view rawValue(TrafficRule::Action action);
std::optional<TrafficRule::Kind> parseTrafficRuleKind(std::string_view text);
std::optional<TrafficRule::Action> parseTrafficRuleAction(std::string_view text);

}  // namespace velmor
