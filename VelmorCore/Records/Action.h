#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "Protection/Protection.h"
#include "Records/Plan.h"
#include "Support/Json.h"

namespace velmor {

// The command of one request. JSON: {"<case>": {payloads under "_0", "_1"}}.
struct Action {
    using Bytes = std::vector<std::uint8_t>;

    struct Read {};                                  // report the state, re-reading the network
    struct InstallRules { Bytes archive; };          // the built-in rules release archive
    struct StageRules { Bytes envelope, archive; };  // "latest.json" as downloaded, then the archive
    struct Apply { Plan plan; };
    struct Protect { std::optional<Protection> policy; };  // none disarms
    struct Stop {};                                  // stop the tunnel, keep the kill switch
    struct Check {};                                 // read, and restart a wanted connection that is down
    struct StopAndDisarm {};

    // Alternatives in case order.
    using Value = std::variant<Read, InstallRules, StageRules, Apply, Protect, Stop, Check, StopAndDisarm>;
    Value value;

    // The case name, as written in JSON.
    std::string_view name() const;

    json::Ordered toJson() const;
    // Throws json::DecodeError; no case key or several case keys give the message
    // invalidKeyCount.
    static Action fromJson(const json::Value& value);

    static constexpr const char* invalidKeyCount = "Invalid number of keys found, expected one.";
};

}  // namespace velmor
