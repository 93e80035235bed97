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
// every interface that can carry frames out; the host's own packets meet them there a second
// time. Nothing a sender can set lets a frame through: no mark is read, an owner matches only a
// socket of this namespace (the kernel compares the socket's namespace with the hook's), and a
// frame is IPv4 or IPv6 by its own bytes, never by the protocol field its sender gave it.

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

// The first statements of the uplinks' chain, which settle what a frame is. On Ethernet its type
// is read at its link-layer header (a tag the device is to add reads as part of the frame): a
// frame that is not IP by its type nor by its protocol field passes (ARP among them, also inside
// one VLAN tag); a tagged IP frame passes only from a socket of this namespace, which met the
// rules on its VLAN device untagged, and any other tagged frame is dropped; a type and a protocol
// field that disagree drop the frame. Elsewhere (links without a link-layer header) the IP
// version in the first bytes must agree with the protocol field. What passes on is judged by the
// translated rules as IPv4 or IPv6.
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
