#pragma once

// The packet-filter anchor text of the kill switch, turned into one nftables table.
//
// Only a closed set of rule forms is understood: outbound "pass ... no state tag T" lines and
// outbound "block drop ... quick ... ! tagged T" lines, all with the same tag. Under those forms
// pf's last-match-with-sticky-tags evaluation gives the same verdict as nftables' first match:
// a packet that meets a pass line is tagged and no later block can touch it; a packet that meets
// a block line first is untagged and dropped at once. Anything else is refused, never skipped.
//
// Frames that never pass the IP hooks (a bridged guest when the bridge calls no netfilter hooks,
// a macvlan child of the uplink, packet sockets) are held by the same rules on the egress hook of
// each uplink: what the output chain passed carries a mark and leaves; other IP frames meet the
// rules again there, without the ones about a local owner, which no such frame has.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::pf {

// The nftables table that holds the anchor (family inet, one chain).
inline constexpr std::string_view tableName = "velmor_pf";
// pf's "out" sees every packet that leaves an interface, forwarded ones too, after its NAT
// rules: the postrouting hook, behind source NAT (priority 100). The output hook would miss
// traffic of containers and virtual machines routed through this host.
inline constexpr std::string_view chainName = "out";
inline constexpr std::string_view chainHook = "postrouting";
inline constexpr int chainPriority = 110;

// The uplinks' chain, in a netdev table of the same name.
inline constexpr std::string_view uplinkChainName = "uplink";
inline constexpr std::string_view uplinkHook = "egress";
inline constexpr int uplinkPriority = 0;
// The bit of the packet mark that says the output chain passed the packet; the other bits are
// left as they are, for policy routing.
inline constexpr std::uint32_t judgedMark = 0x20000000;

// A line that cannot be translated; `line` counts from 1.
class RuleError : public std::runtime_error {
public:
    RuleError(std::size_t line, const std::string& reason);
    std::size_t line() const { return line_; }

private:
    std::size_t line_;
};

struct Translation {
    // Each accepted line in its normal spelling (single spaces), in order.
    std::vector<std::string> rules;
    // The nftables rule statements of the output chain, in order.
    std::vector<std::string> nftRules;
    // The statements of the uplinks' chain after uplinkHead(), in order.
    std::vector<std::string> uplinkRules;
    // The one tag of the text; empty when the text holds no rule.
    std::string tag;
};

// Throws RuleError at the first line it cannot translate. Blank lines are ignored.
Translation translate(std::string_view text);

// The first statements of the uplinks' chain: what the output chain judged, every frame that is
// not IP (ARP among them) and neighbour discovery pass. A frame whose link-layer type says IP
// while the kernel's protocol field says otherwise is not let off as "not IP".
const std::vector<std::string>& uplinkHead();

// Whether an interface name can stand in a batch as it is (the kernel allows nearly any byte).
bool isPlainInterfaceName(std::string_view name);

// An nft batch that replaces both tables with the translation in one transaction; the uplinks'
// chain sits on the egress hook of each of `uplinks` (plain names only), and is left out when
// there is none.
std::string replaceBatch(const Translation& translation, const std::vector<std::string>& uplinks = {});
// An nft batch that deletes both tables, whether or not they exist.
std::string deleteBatch();

}  // namespace velmor::pf
