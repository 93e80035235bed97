#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Support/Json.h"

namespace velmor {

// A sing-box binary rule set (.srs): its source rules, the compiler and the reader.
struct RuleSet {
    // One default rule: the destination matches any entry of any list.
    struct Rule {
        std::vector<std::string> domain;
        std::vector<std::string> domainSuffix;
        std::vector<std::string> domainKeyword;
        std::vector<std::string> domainRegex;
        std::vector<std::string> ipCidr;

        bool operator==(const Rule&) const = default;
    };

    // 1 (readable by every engine release) to 4. We write 2 unless told otherwise.
    int version = 2;
    std::vector<Rule> rules;

    // The source form {"version": n, "rules": [{"domain": [...], ...}]}; a list may also be given
    // as one text. Throws Failure::rules for keys, values or versions the compiler does not take.
    static RuleSet fromSource(const json::Value& source);
    static RuleSet parseSource(std::string_view text);

    // The file: "SRS", the version byte and the zlib-compressed payload. Throws Failure::rules for
    // an entry sing-box would misread: empty or not UTF-8, upper-case names, bad addresses.
    std::string compile() const;
    // The payload alone, before compression.
    std::string payload() const;

    // Reads a file back. Domain lists come back in the matcher's order and addresses as the fewest
    // prefixes covering the stored ranges, so the meaning is kept, not the source text. Throws
    // Failure::rules for anything but a complete, well-formed file of default rules.
    static RuleSet read(std::string_view file);
    // The payload inflated from a file, checked only for its header.
    static std::string inflate(std::string_view file);

    // The matcher keys of the rule's domain lists, sorted, in the form the file stores them.
    static std::vector<std::string> domainKeys(const Rule& rule, int version);

    // An inclusive address range, IPv4 (4 bytes) or IPv6 (16), after merging.
    struct Range {
        std::vector<std::uint8_t> first;
        std::vector<std::uint8_t> last;
        bool operator==(const Range&) const = default;
    };
    // The rule's addresses as sorted ranges, touching and overlapping ones merged, IPv4 first.
    static std::vector<Range> ranges(const std::vector<std::string>& cidrs);
};

}  // namespace velmor
