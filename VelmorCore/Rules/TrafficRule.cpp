#include "Rules/TrafficRule.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "Network/Address.h"
#include "Support/Failure.h"
#include "Support/Unicode.h"

namespace velmor {
namespace {

constexpr std::array<std::string_view, 5> kindNames = {"set", "domain", "domain_suffix", "domain_keyword", "ip_cidr"};
constexpr std::array<std::string_view, 4> actionNames = {"direct", "vpn", "block", "skip"};

constexpr std::size_t maxRules = 200;
constexpr std::size_t maxValueBytes = 253;
bool isKeyword(const std::string& value) {
    if (unicode::containsWhitespaceOrNewline(value)) return false;
    return value.find_first_of("/:?#@") == std::string::npos;
}

}  // namespace

std::string_view rawValue(TrafficRule::Kind kind) { return json::rawText(kindNames, kind); }
std::string_view rawValue(TrafficRule::Action action) { return json::rawText(actionNames, action); }

std::optional<TrafficRule::Kind> parseTrafficRuleKind(std::string_view text) {
    return json::caseOfRawText<TrafficRule::Kind>(kindNames, text);
}

std::optional<TrafficRule::Action> parseTrafficRuleAction(std::string_view text) {
    return json::caseOfRawText<TrafficRule::Action>(actionNames, text);
}

json::Ordered TrafficRule::toJson() const {
    json::Ordered out = json::Ordered::object();
    out["type"] = std::string(rawValue(type));
    out["value"] = value;
    out["action"] = std::string(rawValue(action));
    return out;
}

TrafficRule TrafficRule::fromJson(const json::Value& value) {
    json::Object object(value);
    auto type = parseTrafficRuleKind(object.string("type"));
    if (!type) throw json::DecodeError("unknown rule type");
    auto text = object.string("value");
    auto action = parseTrafficRuleAction(object.string("action"));
    if (!action) throw json::DecodeError("unknown rule action");
    return TrafficRule{*type, text, *action};
}

const std::vector<std::string>& TrafficRule::packageLists() {
    static const std::vector<std::string> names = {"ads", "ru", "ru-ip", "external", "youtube",
                                                   "ai",  "google", "private", "allow"};
    return names;
}

const std::set<std::string>& TrafficRule::lists() {
    static const std::set<std::string> names = {"ads", "ru", "ru-ip", "external", "youtube", "ai", "google"};
    return names;
}

void TrafficRule::validate(const std::vector<TrafficRule>& rules) {
    if (rules.size() > maxRules) throw Failure::rules;
    std::unordered_set<std::string> seen;
    for (const auto& rule : rules) {
        const auto& value = rule.value;
        if (value.empty() || value.size() > maxValueBytes) throw Failure::rules;
        // Values are stored lowercased; anything else is refused rather than folded.
        if (unicode::lowercased(value) != value) throw Failure::rules;
        if (unicode::hasControlOrFormat(value)) throw Failure::rules;
        // One value of one kind may carry only one action.
        if (!seen.insert(std::string(rawValue(rule.type)) + ":" + value).second) throw Failure::rules;
        bool valid = false;
        switch (rule.type) {
            case Kind::set: valid = lists().count(value) > 0; break;
            case Kind::domain:
            case Kind::domain_suffix: valid = !ipBytes(value) && domainLabelsValid(value); break;
            case Kind::domain_keyword: valid = isKeyword(value); break;
            case Kind::ip_cidr: valid = ipBytes(value).has_value(); break;
        }
        if (!valid) throw Failure::rules;
    }
}

}  // namespace velmor
