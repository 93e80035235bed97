#pragma once

// What the application remembers between launches: one JSON document in the desktop's secret store.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Network/LocalNetwork.h"
#include "Records/Endpoint.h"
#include "Rules/TrafficRule.h"
#include "Support/Json.h"

namespace velmor {

struct Preferences {
    std::optional<std::string> subscription;              // the pasted https link
    std::optional<std::string> selected;                  // Endpoint::id() of the chosen server
    std::optional<std::vector<Endpoint>> protectedServers;  // the server list kept while armed
    bool proxy = false;                                   // local proxy only, not the whole machine
    bool auto_ = true;                                    // "auto": the home gateway may take over
    std::optional<std::vector<TrafficRule>> trafficRules;
    std::optional<std::vector<LocalNetwork>> localNetworks;
    std::string hardware = newDeviceId();                 // sent as x-hwid with every download

    // Whether a text parses as a link (strictly, as the stored subscription must): what is taken in
    // as a subscription link has to pass this, or the document it is saved in would not read back.
    static bool isLink(std::string_view text);

    // 16 lowercase hexadecimal digits from a fresh random UUID; a new one for every default value.
    static std::string newDeviceId();

    // An absent optional field is left out; proxy, auto and hardware are always written.
    json::Ordered toJson() const;
    std::string encode() const;
    // Throws json::DecodeError for a missing required key, a value of the wrong type, a link that
    // does not parse or a nested record that does not decode. Unknown keys are ignored; null reads
    // as absent.
    static Preferences fromJson(const json::Value& value);
    static Preferences decode(std::string_view document);

    // An absent list differs from an empty one.
    friend bool operator==(const Preferences&, const Preferences&) = default;
};

}  // namespace velmor
