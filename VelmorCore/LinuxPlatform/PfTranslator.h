#pragma once

// The packet-filter anchor text of the kill switch, turned into one nftables table.
//
// Only a closed set of rule forms is understood: outbound "pass ... no state tag T" lines and
// outbound "block drop ... quick ... ! tagged T" lines, all with the same tag. Under those forms
// pf's last-match-with-sticky-tags evaluation gives the same verdict as nftables' first match:
// a packet that meets a pass line is tagged and no later block can touch it; a packet that meets
// a block line first is untagged and dropped at once. Anything else is refused, never skipped.

#include <cstddef>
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
    // The one tag of the text; empty when the text holds no rule.
    std::string tag;
};

// Throws RuleError at the first line it cannot translate. Blank lines are ignored.
Translation translate(std::string_view text);

// An nft batch that replaces the table with the translation in one transaction.
std::string replaceBatch(const Translation& translation);
// An nft batch that deletes the table, whether or not it exists.
std::string deleteBatch();

}  // namespace velmor::pf
