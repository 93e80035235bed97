#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Support/Json.h"

namespace velmor {

// A private IPv4 network the user names, reached through the tunnel while one of its servers is
// connected.
struct LocalNetwork {
    std::string name;
    // Canonical dotted-quad/length text.
    std::string cidr;
    bool enabled = false;
    // Server ids (24 lowercase hex digits).
    std::vector<std::string> servers;

    bool operator==(const LocalNetwork&) const = default;

    json::Ordered toJson() const;
    static LocalNetwork fromJson(const json::Value& value);

    // Throws Failure::localNetwork when the list is not acceptable.
    static void validate(const std::vector<LocalNetwork>& networks);
    // The prefixes to tunnel for that server, sorted as text; none when nothing applies.
    static std::optional<std::vector<std::string>> selected(const std::optional<std::vector<LocalNetwork>>& networks,
                                                            std::string_view server);
    // Canonical, private, non-overlapping IPv4 prefixes; throws Failure::localNetwork otherwise.
    static void validatePrefixes(const std::vector<std::string>& prefixes);
};

}  // namespace velmor
