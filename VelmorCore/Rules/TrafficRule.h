#pragma once

#include <filesystem>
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

    // What sing-box needs to carry out a rule list: rule-set entries and route rules, in order.
    struct Policy {
        std::vector<json::Value> sets;
        std::vector<json::Value> rules;
    };

    // Throws Failure::rules from validation or from the package check; nothing partial.
    static Policy policy(const std::vector<TrafficRule>& rules, const std::filesystem::path& directory);

    // Proves the package and returns one rule-set entry per named list, by name ascending. The
    // manifest is trusted through the folder's receipt, else the built-in digest. Names outside
    // packageLists() are refused. Throws Failure::rules.
    static std::vector<json::Value> load(const std::vector<std::string>& names,
                                         const std::filesystem::path& directory);

    // Proves every list of the package. Throws Failure::rules.
    static void checkPackage(const std::filesystem::path& directory);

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
