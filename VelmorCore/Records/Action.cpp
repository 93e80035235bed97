/*
 * Converts a request's command to and from JSON, where the single case key selects the variant
 * alternative and its payloads sit under numbered keys. Writing visits the variant; reading first
 * makes sure that exactly one known case is named, then builds that alternative. Policies and
 * plans are handed to their own converters.
 */
#include "Records/Action.h"

#include <array>
#include <string_view>

namespace velmor {

namespace {

// Indexed by the variant's index, so the order must be that of Action::Value. The assertion below
// catches a missing name but not two swapped ones.
constexpr std::array<std::string_view, 8> names = {"read", "installRules", "stageRules", "apply",
                                                   "protect", "stop", "check", "stopAndDisarm"};
static_assert(names.size() == std::variant_size_v<Action::Value>);

const json::Value& required(const json::Case& c, int index) {
    auto payload = c.payload(index);
    if (!payload) throw json::DecodeError("missing payload _" + std::to_string(index));
    return *payload;
}

}  // namespace

std::string_view Action::name() const { return names[value.index()]; }

json::Ordered Action::toJson() const {
    return std::visit(
        [this](const auto& c) -> json::Ordered {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, InstallRules>) {
                return json::caseValue(name(), {json::base64Encode(c.archive)});
            } else if constexpr (std::is_same_v<T, StageRules>) {
                return json::caseValue(name(), {json::base64Encode(c.envelope), json::base64Encode(c.archive)});
            } else if constexpr (std::is_same_v<T, Apply>) {
                return json::caseValue(name(), {c.plan.toJson()});
            } else if constexpr (std::is_same_v<T, Protect>) {
                // A missing policy is written as a case without payload, not as null, and fromJson
                // reads that back as disarming.
                if (c.policy) return json::caseValue(name(), {c.policy->toJson()});
                return json::caseValue(name());
            } else {
                return json::caseValue(name());
            }
        },
        value);
}

Action Action::fromJson(const json::Value& value) {
    // Counts the keys that are case names: {} gives 0, {"stop":{},"check":{}} gives 2, and both
    // are refused.
    std::size_t known = 0;
    for (const auto& item : json::object(value).items())
        for (auto n : names) known += n == item.key();
    if (known != 1) throw json::DecodeError(invalidKeyCount);

    auto c = json::enumCase(value, {names.begin(), names.end()});
    if (c.name == "installRules") return {InstallRules{json::bytes(required(c, 0))}};
    if (c.name == "stageRules") {
        // Payload 0 is read first, so when both are absent the error names _0.
        auto envelope = json::bytes(required(c, 0));
        return {StageRules{std::move(envelope), json::bytes(required(c, 1))}};
    }
    if (c.name == "apply") return {Apply{Plan::fromJson(required(c, 0))}};
    if (c.name == "protect") {
        auto policy = c.payload(0);
        if (!policy) return {Protect{}};
        return {Protect{Protection::fromJson(*policy)}};
    }
    // The cases without payload ignore whatever their object holds.
    if (c.name == "stop") return {Stop{}};
    if (c.name == "check") return {Check{}};
    if (c.name == "stopAndDisarm") return {StopAndDisarm{}};
    // Only "read" is left, as the count above ruled out an unknown name; a new case needs its own
    // line before this one.
    return {Read{}};
}

}  // namespace velmor
