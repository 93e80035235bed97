#pragma once

// The kill switch in the packet filter: the rule text for an armed policy, and the driver that
// loads it into the anchor of our own and keeps the filter enabled through a reference token.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LinuxPlatform/PacketFilter/PfAnchor.h"

namespace velmor {

struct Network;
struct Protection;

class PacketFilter {
public:
    // Runs pfctl with the arguments and, when given, the text on standard input; returns the
    // combined output and throws when pfctl fails.
    using Runner = std::function<std::string(const std::vector<std::string>&, const std::optional<std::string>&)>;

    static constexpr std::string_view anchor = pfAnchor;
    // Every rule tag of ours: this, then the group id in decimal.
    static constexpr std::string_view tagPrefix = "VELMOR_";

    // The anchor text for the policy on this network. Throws Failure::protection for anything it
    // will not write, and the policy's own Failure::localNetwork and Failure::rules unchanged.
    static std::string rules(const Protection& protection, const Network& network, const std::optional<std::string>& tunnel,
                             std::uint32_t group, const std::vector<std::string>& workPeers = {});

    // The answer to "-a <anchor> -s all", as its sections.
    static constexpr std::string_view mainSection = pfMainSection;
    static constexpr std::string_view anchorSection = pfAnchorSection;
    static constexpr std::string_view infoSection = pfInfoSection;
    struct Readings {
        std::string main, anchor, info;
    };
    // Throws Failure::filterRead when a section is missing or out of order.
    static Readings readings(const std::string& answer);

    PacketFilter(std::uint32_t group, std::filesystem::path token, Runner run);

    // Makes the anchor hold exactly these rules with the filter enabled.
    void install(const std::string& rules);
    // Empties the anchor and gives up our enable reference, and any left by a killed run.
    void remove();

private:
    std::optional<std::string> reference() const;
    static void checkRoot(const std::string& listing);
    void storeToken(const std::string& digits) const;
    // Gives back every enable reference the filter still lists. Nothing but this driver enables
    // the filter here, so one we hold no stored token for was taken by a run killed before it
    // could store it, and nothing else would ever give it back.
    void releaseStale();

    const Runner run_;
    const std::filesystem::path token_;
    const std::uint32_t group_;
    std::optional<std::string> applied_;
    std::optional<std::string> verified_;
};

}  // namespace velmor
