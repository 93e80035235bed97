/*
 * Converts rule sets between JSON source, an in-memory RuleSet and a binary form made of an "SRS"
 * tag, a version byte and one zlib stream. Going out, fromSource builds the lists, payload
 * validates and encodes them, and compile compresses the result; coming back, read inflates the
 * file and walks it with a Reader. Domain names travel as reversed keys in a succinct trie, and
 * addresses as sorted, merged ranges. The version matters in both directions, because it decides
 * how a suffix is turned into keys and how keys are turned back into suffixes. Malformed input is
 * refused by throwing Failure::rules.
 */
#include "Rules/RuleSet.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include <zlib.h>

#include "Network/Address.h"
#include "Support/Failure.h"
#include "Support/Unicode.h"

namespace velmor {
namespace {

// Both markers are put in front of the name before it is reversed, so inside a stored key they are
// the last byte.
constexpr char prefixMarker = '\r';  // a suffix written with its leading dot: subdomains only
constexpr char rootMarker = '\n';    // a suffix without one: the name itself or any subdomain
// These codes are stored in the payload, so changing a value breaks reading of files already
// written.
constexpr std::uint8_t itemDomain = 2, itemKeyword = 3, itemRegex = 4, itemIpCidr = 6, itemEnd = 0xFF;
constexpr int newestVersion = 4;
// Far above any list we ship or read; a file inflating beyond it is refused rather than held.
constexpr std::size_t maxPayloadBytes = 64u << 20;

using u128 = unsigned __int128;

// --- Writing -----------------------------------------------------------------------------------

void putUvarint(std::string& out, std::uint64_t value) {
    // Seven bits per byte, lowest group first, with the high bit meaning that more follows: 300
    // becomes 0xAC 0x02. Zero skips the loop and still writes one byte.
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
}

// Big-endian, the order Reader::u64 expects.
void putU64(std::string& out, std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void putString(std::string& out, std::string_view text) {
    putUvarint(out, text.size());
    out += text;
}

void putStrings(std::string& out, const std::vector<std::string>& list) {
    putUvarint(out, list.size());
    for (const auto& s : list) putString(out, s);
}

// Reverses by code point: each UTF-8 sequence keeps its own byte order.
std::string reversed(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        out.append(text.substr(start, end - start));
        end = start;
    }
    return out;
}

// Looks at ASCII only; capitals of other scripts pass.
bool hasUpperAscii(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Runs before anything is encoded. Regexes pass names as false because a capital can be meaningful
// there, and exactNames is set only for the domain list, whose entries are stored without a marker
// of their own.
void checkEntries(const std::vector<std::string>& list, bool names, bool exactNames = false) {
    for (const auto& s : list) {
        // sing-box lower-cases the queried name only, so a stored capital never matches.
        if (s.empty() || !unicode::isValidUtf8(s) || (names && hasUpperAscii(s))) throw Failure::rules;
        // A name's key that begins with a suffix marker would read back as that suffix.
        if (exactNames && (s.front() == prefixMarker || s.front() == rootMarker)) throw Failure::rules;
    }
}

// Nodes are numbered breadth first from the root, 0. Bit n of leaves is set when node n ends a
// key; bitmap holds, node by node, one 0 per child and then a 1; labels[e] is the byte on the edge
// that leads to node e + 1.
struct Trie {
    std::vector<std::uint64_t> leaves;
    std::vector<std::uint64_t> bitmap;
    std::string labels;
};

// Bit 0 is the lowest bit of word 0. The caller must have sized words already, since nothing grows
// here.
void setBit(std::vector<std::uint64_t>& words, std::size_t bit) {
    words[bit >> 6] |= std::uint64_t{1} << (bit & 63);
}

// Level-order succinct trie over sorted, unique keys.
Trie buildTrie(const std::vector<std::string>& keys) {
    // A node stands for the keys in [lo, hi), which all share their first depth bytes.
    struct Node {
        std::size_t lo, hi, depth;
    };
    std::vector<Node> queue = {{0, keys.size(), 0}};
    std::vector<std::size_t> leafNodes;
    std::vector<bool> bits;
    std::string labels;
    for (std::size_t id = 0; id < queue.size(); ++id) {
        // Must be a copy: the push_back below can reallocate the queue and would leave a reference
        // dangling.
        auto [lo, hi, depth] = queue[id];
        // Sorting puts a key that ends here ahead of its extensions, so checking the first one is
        // enough. A duplicate would remain in the range and be indexed past its end, which is why
        // keys must be unique.
        if (keys[lo].size() == depth) {
            leafNodes.push_back(id);
            ++lo;
        }
        std::size_t j = lo;
        while (j < hi) {
            char c = keys[j][depth];
            std::size_t start = j;
            while (j < hi && keys[j][depth] == c) ++j;
            // Queue order is the node number, so the child's label and 0-bit have to be appended
            // in this same step to stay aligned with it.
            queue.push_back({start, j, depth + 1});
            labels += c;
            bits.push_back(false);
        }
        bits.push_back(true);
    }
    std::size_t nodes = queue.size();
    Trie trie;
    trie.bitmap.assign((bits.size() + 63) / 64, 0);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) setBit(trie.bitmap, i);
    // One bit per node rounded up to words: 64 nodes take one word, 65 take two. readMatcher
    // insists on exactly this length.
    trie.leaves.assign((nodes - 1) / 64 + 1, 0);
    for (auto id : leafNodes) setBit(trie.leaves, id);
    trie.labels = std::move(labels);
    return trie;
}

void putMatcher(std::string& out, const std::vector<std::string>& keys) {
    auto trie = buildTrie(keys);
    out += '\0';  // reserved
    putUvarint(out, trie.leaves.size());
    for (auto w : trie.leaves) putU64(out, w);
    putUvarint(out, trie.bitmap.size());
    for (auto w : trie.bitmap) putU64(out, w);
    putString(out, trie.labels);
}

// Big-endian; a 16-byte IPv6 address fills the number exactly.
u128 toNumber(const std::vector<std::uint8_t>& bytes) {
    u128 n = 0;
    for (auto b : bytes) n = (n << 8) | b;
    return n;
}

// Inverse of toNumber for the same size. It fills from the last byte backwards, so small numbers
// keep their leading zero bytes.
std::vector<std::uint8_t> toBytes(u128 n, std::size_t size) {
    std::vector<std::uint8_t> out(size);
    for (std::size_t i = size; i-- > 0;) {
        out[i] = static_cast<std::uint8_t>(n & 0xFF);
        n >>= 8;
    }
    return out;
}

// The lowest hostBits bits set: 8 gives 0xFF and 0 gives 0. The full width has its own case
// because shifting a 128-bit value by 128 is undefined.
u128 hostMask(unsigned hostBits) { return hostBits >= 128 ? ~u128{0} : (u128{1} << hostBits) - 1; }

// An inclusive address range. The size keeps the families apart, since an IPv4 and an IPv6 address
// can have the same number.
struct Span {
    std::size_t size;  // 4 or 16
    u128 first, last;
};

Span parseCidr(const std::string& text) {
    auto slash = text.find('/');
    auto address = ipBytes(std::string_view(text).substr(0, slash));
    if (!address) throw Failure::rules;
    unsigned width = static_cast<unsigned>(address->size() * 8);
    unsigned bits = width;
    if (slash != std::string::npos) {
        auto digits = std::string_view(text).substr(slash + 1);
        // Only plain decimal is accepted, so "/08", "/+8" and "/" are refused. The three-digit
        // limit also keeps stoi within range.
        if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0') ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            throw Failure::rules;
        bits = static_cast<unsigned>(std::stoi(std::string(digits)));
        if (bits > width) throw Failure::rules;
    }
    // Host bits below the prefix are masked away, as the engine does.
    u128 mask = hostMask(width - bits);
    u128 first = toNumber(*address) & ~mask;
    return Span{address->size(), first, first | mask};
}

// Yields the smallest sorted list of ranges, IPv4 first, with no two touching; readIpSet refuses
// anything else.
std::vector<Span> mergedSpans(const std::vector<std::string>& cidrs) {
    std::vector<Span> spans;
    for (const auto& text : cidrs) spans.push_back(parseCidr(text));
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
        if (a.size != b.size) return a.size < b.size;
        if (a.first != b.first) return a.first < b.first;
        return a.last < b.last;
    });
    std::vector<Span> merged;
    for (const auto& s : spans) {
        if (!merged.empty()) {
            auto& prev = merged.back();
            u128 top = hostMask(static_cast<unsigned>(prev.size * 8));
            if (prev.size == s.size && (s.first <= prev.last || (prev.last != top && prev.last + 1 == s.first))) {
                // The later range may lie wholly inside the earlier one, so the larger end has to
                // win.
                prev.last = std::max(prev.last, s.last);
                continue;
            }
        }
        merged.push_back(s);
    }
    return merged;
}

// The count is that of the merged ranges, not of the CIDRs given. It must not be called with an
// empty list, because readIpSet refuses a count of zero; payload skips the item in that case.
void putIpSet(std::string& out, const std::vector<std::string>& cidrs) {
    auto spans = mergedSpans(cidrs);
    out += '\x01';
    putU64(out, spans.size());
    for (const auto& s : spans) {
        putUvarint(out, s.size);
        for (auto b : toBytes(s.first, s.size)) out += static_cast<char>(b);
        putUvarint(out, s.size);
        for (auto b : toBytes(s.last, s.size)) out += static_cast<char>(b);
    }
}

// --- Reading -----------------------------------------------------------------------------------

class Reader {
public:
    explicit Reader(std::string_view data) : data_(data) {}

    bool done() const { return at_ == data_.size(); }

    std::uint8_t byte() {
        if (at_ >= data_.size()) throw Failure::rules;
        return static_cast<std::uint8_t>(data_[at_++]);
    }

    std::uint64_t uvarint() {
        std::uint64_t value = 0;
        for (int i = 0; i < 10; ++i) {
            auto b = byte();
            // Nine bytes carry 63 bits, so the tenth can add only the top one.
            if (i == 9 && b > 1) throw Failure::rules;  // beyond 64 bits
            value |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
            if (!(b & 0x80)) return value;
        }
        throw Failure::rules;
    }

    std::uint64_t u64() {
        std::uint64_t value = 0;
        for (int i = 0; i < 8; ++i) value = (value << 8) | byte();
        return value;
    }

    std::string_view take(std::uint64_t count) {
        // Compares with what is left instead of adding count to at_, because a huge count from the
        // file could wrap the sum.
        if (count > data_.size() - at_) throw Failure::rules;
        auto out = data_.substr(at_, count);
        at_ += count;
        return out;
    }

    // A count of items that each take at least `minBytes`, bounded by what is left.
    std::uint64_t count(std::size_t minBytes) {
        // Stops a tiny file from announcing billions of items and making the caller loop or
        // allocate for them. Dividing what is left avoids the overflow that n * minBytes could
        // have.
        auto n = uvarint();
        if (n > (data_.size() - at_) / minBytes) throw Failure::rules;
        return n;
    }

    std::string string() { return std::string(take(uvarint())); }

    std::vector<std::string> strings() {
        // Even an empty string takes one byte, its length.
        auto n = count(1);
        std::vector<std::string> out;
        for (std::uint64_t i = 0; i < n; ++i) out.push_back(string());
        return out;
    }

    std::vector<std::uint64_t> words() {
        auto n = count(8);
        std::vector<std::uint64_t> out;
        for (std::uint64_t i = 0; i < n; ++i) out.push_back(u64());
        return out;
    }

private:
    std::string_view data_;
    std::size_t at_ = 0;
};

bool bitAt(const std::vector<std::uint64_t>& words, std::size_t bit) {
    return (bit >> 6) < words.size() && ((words[bit >> 6] >> (bit & 63)) & 1);
}

// Checks the whole shape of the trie before building any key. Keys come back in node order,
// shortest first, not in the sorted order they were written in.
std::vector<std::string> readMatcher(Reader& in) {
    in.byte();  // reserved: 0 or 1 depending on the writer, meaningless to readers
    auto leaves = in.words();
    auto bitmap = in.words();
    auto labels = in.string();

    std::size_t totalBits = bitmap.size() * 64;
    std::size_t nodes = labels.size() + 1;
    // A tree with n nodes has n - 1 edges, so the bitmap uses 2n - 1 bits: 4 nodes need 7 bits,
    // one word. Checking the word counts first also ties the allocations below to the labels
    // really present.
    if (bitmap.size() != (2 * nodes - 1 + 63) / 64 || leaves.size() != (nodes - 1) / 64 + 1) throw Failure::rules;
    // Each node keeps its parent and depth rather than its path, which could grow quadratically.
    std::vector<std::size_t> parent(nodes, 0), depth(nodes, 0);
    std::vector<bool> hasChildren(nodes, false);
    std::size_t node = 0, edge = 0, ones = 0, bit = 0;
    // Reset for each node; -1 lets the byte 0 be a valid first label.
    int lastLabel = -1;
    for (; bit < totalBits && ones < nodes; ++bit) {
        if (bitAt(bitmap, bit)) {
            ++ones;
            ++node;
            lastLabel = -1;
            continue;
        }
        // The edge-th 0-bit leads from the current node to node edge + 1, children in byte order.
        std::size_t child = ++edge;
        // A child must be numbered after its parent. This rules out cycles and guarantees that the
        // parent's depth is already set when it is used below.
        if (child >= nodes || node >= child) throw Failure::rules;
        auto label = static_cast<unsigned char>(labels[child - 1]);
        // Siblings must strictly increase, as buildTrie writes them, which also excludes two edges
        // with the same byte.
        if (static_cast<int>(label) <= lastLabel) throw Failure::rules;
        lastLabel = label;
        hasChildren[node] = true;
        parent[child] = node;
        depth[child] = depth[node] + 1;
    }
    if (ones != nodes || edge != nodes - 1 || bit != 2 * nodes - 1) throw Failure::rules;
    // Padding bits after the last node must be zero, in the bitmap and in the leaves alike.
    for (; bit < totalBits; ++bit)
        if (bitAt(bitmap, bit)) throw Failure::rules;
    for (std::size_t b = nodes; b < leaves.size() * 64; ++b)
        if (bitAt(leaves, b)) throw Failure::rules;

    std::size_t keyBytes = 0;
    for (std::size_t n = 0; n < nodes; ++n) {
        bool leaf = bitAt(leaves, n);
        if (!leaf && !hasChildren[n]) throw Failure::rules;  // a branch that leads to no key
        // Adds up the key lengths before any key is built. Keys can share long paths, so a small
        // trie could otherwise expand to far more text than the payload holds.
        if (leaf && (keyBytes += depth[n]) > maxPayloadBytes) throw Failure::rules;
    }
    std::vector<std::string> keys;
    for (std::size_t n = 0; n < nodes; ++n) {
        if (!bitAt(leaves, n)) continue;
        std::string key(depth[n], '\0');
        // Climbs from the leaf to the root and fills the key from its end; the edge into node at
        // carries labels[at - 1].
        for (std::size_t at = n, i = depth[n]; i > 0; at = parent[at]) key[--i] = labels[at - 1];
        keys.push_back(std::move(key));
    }
    // A lone empty key means a trie without labels, which names nothing.
    if (keys.empty() || (keys.size() == 1 && keys[0].empty())) throw Failure::rules;
    return keys;
}

std::string formatAddress(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() == 4)
        return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) + "." +
               std::to_string(bytes[3]);
    // RFC 5952: lowercase, no leading zeros, the longest run of two or more zero groups as "::".
    std::array<unsigned, 8> groups{};
    for (int i = 0; i < 8; ++i) groups[i] = (bytes[2 * i] << 8) | bytes[2 * i + 1];
    int bestStart = -1, bestLength = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // Strictly greater, so the first of two equally long runs is shortened. For
        // 2001:db8:0:0:0:0:0:1 the run starts at group 2 with length 5, giving "2001:db8::1".
        if (j - i > bestLength && j - i >= 2) {
            bestStart = i;
            bestLength = j - i;
        }
        i = j;
    }
    static constexpr char digits[] = "0123456789abcdef";
    auto hexGroup = [](unsigned g) {
        std::string s;
        // A do loop, so that a zero group still prints "0".
        do {
            s.insert(s.begin(), digits[g & 15]);
            g >>= 4;
        } while (g);
        return s;
    };
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i == bestStart) {
            out += "::";
            i += bestLength - 1;
            continue;
        }
        // After "::" the separator is already there, and adding another would give three colons.
        if (!out.empty() && out.back() != ':') out += ':';
        out += hexGroup(groups[i]);
    }
    return out;
}

// The fewest aligned prefixes that cover [first, last].
void appendPrefixes(std::vector<std::string>& out, std::size_t size, u128 first, u128 last) {
    unsigned width = static_cast<unsigned>(size * 8);
    u128 top = hostMask(width);
    while (true) {
        unsigned host = width;
        while (host > 0 && ((first & hostMask(host)) != 0 || (first | hostMask(host)) > last)) --host;
        u128 end = first | hostMask(host);
        out.push_back(formatAddress(toBytes(first, size)) + "/" + std::to_string(width - host));
        // Leaving at top matters for IPv6, where end + 1 would wrap to zero.
        if (end >= last || end == top) return;
        first = end + 1;
    }
}

// Returns prefixes, not the CIDRs first written: merged or unaligned ranges come back as the
// shortest equivalent list. The count needs no bound up front, because each range consumes bytes
// and the Reader throws when they run out.
std::vector<std::string> readIpSet(Reader& in) {
    if (in.byte() != 1) throw Failure::rules;
    auto count = in.u64();
    std::vector<std::string> cidrs;
    bool any = false;
    std::size_t lastSize = 0;
    u128 lastEnd = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        auto firstSize = in.uvarint();
        if (firstSize != 4 && firstSize != 16) throw Failure::rules;
        auto first = in.take(firstSize);
        auto lastSizeHere = in.uvarint();
        if (lastSizeHere != firstSize) throw Failure::rules;
        auto last = in.take(lastSizeHere);
        u128 a = toNumber(std::vector<std::uint8_t>(first.begin(), first.end()));
        u128 b = toNumber(std::vector<std::uint8_t>(last.begin(), last.end()));
        if (a > b) throw Failure::rules;
        // Readers binary-search the ranges: they must be sorted, apart and IPv4 first.
        if (any && (firstSize < lastSize || (firstSize == lastSize && (a <= lastEnd || a == lastEnd + 1))))
            throw Failure::rules;
        any = true;
        lastSize = firstSize;
        lastEnd = b;
        appendPrefixes(cidrs, firstSize, a, b);
    }
    if (count == 0) throw Failure::rules;
    return cidrs;
}

// Undoes domainKeys: reversing brings the marker back to the front, where it tells a suffix from
// an exact name. "\r.example.com" gives the suffix ".example.com", and "\nexample.com" gives
// "example.com".
RuleSet::Rule keysToRule(const std::vector<std::string>& keys, int version) {
    RuleSet::Rule rule;
    std::set<std::string> domains;
    for (const auto& key : keys) {
        auto name = reversed(key);
        if (!name.empty() && (name[0] == prefixMarker || name[0] == rootMarker)) {
            // Version 1 has no root marker; it spells that suffix as two keys, which are joined
            // again below.
            if (name[0] == rootMarker && version < 2) throw Failure::rules;
            rule.domainSuffix.push_back(name.substr(1));
        } else {
            rule.domain.push_back(name);
            domains.insert(name);
        }
    }
    if (version == 1) {
        // v1 writes a suffix without its dot as the exact name plus the dotted suffix.
        std::vector<std::string> suffixes;
        std::set<std::string> folded;
        for (const auto& s : rule.domainSuffix) {
            // The exact name "example.com" together with ".example.com" folds into the suffix
            // "example.com", and the exact name is then dropped. A source that listed both
            // separately reads back the same way, with the same matches.
            if (s.size() > 1 && s[0] == '.' && domains.count(s.substr(1))) {
                suffixes.push_back(s.substr(1));
                folded.insert(s.substr(1));
            } else {
                suffixes.push_back(s);
            }
        }
        std::erase_if(rule.domain, [&](const std::string& d) { return folded.count(d) > 0; });
        rule.domainSuffix = std::move(suffixes);
    }
    return rule;
}

// The source may give a single string in place of a list of one.
std::vector<std::string> listable(const json::Value& value) {
    if (value.is_string()) return {value.get<std::string>()};
    return json::strings(value);
}

}  // namespace

// Reversal turns a common ending into a common beginning, which the trie can share. From version 2
// on, "example.com" as a suffix becomes "moc.elpmaxe\n"; in version 1 it becomes "moc.elpmaxe" and
// "moc.elpmaxe.\r".
std::vector<std::string> RuleSet::domainKeys(const Rule& rule, int version) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> keys;
    for (const auto& s : rule.domainSuffix) {
        if (!seen.insert(s).second) continue;
        if (s[0] == '.') {
            keys.push_back(reversed(prefixMarker + s));
        } else if (version == 1) {
            keys.push_back(reversed(s));
            // Recording the dotted form keeps a ".example.com" listed elsewhere in the suffixes
            // from producing the same key twice.
            if (seen.insert("." + s).second) keys.push_back(reversed(std::string(1, prefixMarker) + "." + s));
        } else {
            keys.push_back(reversed(rootMarker + s));
        }
    }
    // The set is shared with the suffixes, so an exact name that is also listed as an undotted
    // suffix is left out; the suffix already covers it.
    for (const auto& d : rule.domain)
        if (seen.insert(d).second) keys.push_back(reversed(d));
    // buildTrie groups neighbouring keys, so equal beginnings must be adjacent, and readMatcher
    // requires siblings in unsigned byte order.
    std::sort(keys.begin(), keys.end(), [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
            return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
        });
    });
    return keys;
}

// A normal form for comparison: lists written differently but covering the same addresses of each
// family give equal ranges. Throws on a malformed CIDR.
std::vector<RuleSet::Range> RuleSet::ranges(const std::vector<std::string>& cidrs) {
    std::vector<Range> out;
    for (const auto& s : mergedSpans(cidrs)) out.push_back(Range{toBytes(s.first, s.size), toBytes(s.last, s.size)});
    return out;
}

// The uncompressed body. Entries are validated here and not when a set is built, so a RuleSet in
// memory may still hold values this refuses.
std::string RuleSet::payload() const {
    if (version < 1 || version > newestVersion) throw Failure::rules;
    std::string out;
    putUvarint(out, rules.size());
    for (const auto& rule : rules) {
        checkEntries(rule.domain, true, true);
        checkEntries(rule.domainSuffix, true);
        checkEntries(rule.domainKeyword, true);
        checkEntries(rule.domainRegex, false);
        // An empty rule would match nothing here but everything in some engine releases.
        if (rule.domain.empty() && rule.domainSuffix.empty() && rule.domainKeyword.empty() &&
            rule.domainRegex.empty() && rule.ipCidr.empty())
            throw Failure::rules;
        // The rule type: 0 is a default rule, the only one read accepts.
        out += '\0';
        if (!rule.domain.empty() || !rule.domainSuffix.empty()) {
            out += static_cast<char>(itemDomain);
            putMatcher(out, domainKeys(rule, version));
        }
        if (!rule.domainKeyword.empty()) {
            out += static_cast<char>(itemKeyword);
            putStrings(out, rule.domainKeyword);
        }
        if (!rule.domainRegex.empty()) {
            out += static_cast<char>(itemRegex);
            putStrings(out, rule.domainRegex);
        }
        if (!rule.ipCidr.empty()) {
            out += static_cast<char>(itemIpCidr);
            putIpSet(out, rule.ipCidr);
        }
        out += static_cast<char>(itemEnd);
        out += '\0';  // not inverted
    }
    return out;
}

// payload runs first and limits the version to 1 through 4, so it fits the single byte of the
// header.
std::string RuleSet::compile() const {
    auto body = payload();
    uLongf length = compressBound(body.size());
    std::string compressed(length, '\0');
    if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &length, reinterpret_cast<const Bytef*>(body.data()),
                  body.size(), Z_BEST_COMPRESSION) != Z_OK)
        throw Failure::rules;
    // compress2 has replaced the upper bound in length with the real size; the unused tail must
    // go, since inflate refuses bytes after the stream.
    compressed.resize(length);
    return std::string("SRS") + static_cast<char>(version) + compressed;
}

// Checks the tag and unpacks the rest, but leaves the version byte for read to judge.
std::string RuleSet::inflate(std::string_view file) {
    if (file.size() < 4 || file.substr(0, 3) != "SRS") throw Failure::rules;
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK) throw Failure::rules;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(file.data() + 4));
    stream.avail_in = static_cast<uInt>(file.size() - 4);
    std::string out;
    char buffer[65536];
    int status = Z_OK;
    while (status == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer);
        stream.avail_out = sizeof buffer;
        status = ::inflate(&stream, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - stream.avail_out);
        // Any status other than Z_OK ends the loop. Testing after every buffer means the output
        // passes the limit by at most 64 KiB.
        if (out.size() > maxPayloadBytes) status = Z_MEM_ERROR;
        if (status == Z_BUF_ERROR && stream.avail_in == 0) break;  // truncated
    }
    bool complete = status == Z_STREAM_END && stream.avail_in == 0;  // nothing after the stream
    // Has to come before the throw, or zlib's state would leak.
    inflateEnd(&stream);
    if (!complete) throw Failure::rules;
    return out;
}

RuleSet RuleSet::read(std::string_view file) {
    auto body = inflate(file);
    RuleSet set;
    // inflate has already made sure that the file has at least four bytes.
    set.version = static_cast<unsigned char>(file[3]);
    if (set.version < 1 || set.version > newestVersion) throw Failure::rules;
    Reader in(body);
    // A rule takes at least three bytes: its type, the end code and the inversion flag.
    auto count = in.count(3);
    for (std::uint64_t r = 0; r < count; ++r) {
        if (in.byte() != 0) throw Failure::rules;  // only default rules are ours to read
        Rule rule;
        std::set<std::uint8_t> items;
        bool any = false;
        while (true) {
            auto code = in.byte();
            if (code == itemEnd) break;
            // Items may come in any order, but each kind only once; a second one would silently
            // replace the first.
            if (!items.insert(code).second) throw Failure::rules;
            any = true;
            switch (code) {
                case itemDomain: {
                    auto decoded = keysToRule(readMatcher(in), set.version);
                    rule.domain = std::move(decoded.domain);
                    rule.domainSuffix = std::move(decoded.domainSuffix);
                    break;
                }
                case itemKeyword: rule.domainKeyword = in.strings(); break;
                case itemRegex: rule.domainRegex = in.strings(); break;
                case itemIpCidr: rule.ipCidr = readIpSet(in); break;
                default: throw Failure::rules;
            }
        }
        if (!any || in.byte() != 0) throw Failure::rules;  // empty or inverted
        set.rules.push_back(std::move(rule));
    }
    // Bytes left over after the last rule are refused.
    if (!in.done()) throw Failure::rules;
    return set;
}

// Checks the structure, the version and the key names only; the entries themselves are validated
// when payload runs. An unknown key fails the whole source, because dropping a condition would
// change what the rule matches.
RuleSet RuleSet::fromSource(const json::Value& source) {
    try {
        json::Object object(source);
        RuleSet set;
        set.version = object.integer<int>("version");
        if (set.version < 1 || set.version > newestVersion) throw Failure::rules;
        for (const auto& value : json::array(object.at("rules"))) {
            Rule rule;
            for (const auto& [key, list] : json::object(value).items()) {
                if (key == "domain") rule.domain = listable(list);
                else if (key == "domain_suffix") rule.domainSuffix = listable(list);
                else if (key == "domain_keyword") rule.domainKeyword = listable(list);
                else if (key == "domain_regex") rule.domainRegex = listable(list);
                else if (key == "ip_cidr") rule.ipCidr = listable(list);
                else throw Failure::rules;  // a match this compiler does not write
            }
            set.rules.push_back(std::move(rule));
        }
        return set;
    } catch (const json::DecodeError&) {
        throw Failure::rules;
    }
}

// json::parse can throw DecodeError before fromSource is entered, so the conversion to
// Failure::rules is needed here as well.
RuleSet RuleSet::parseSource(std::string_view text) {
    try {
        return fromSource(json::parse(text));
    } catch (const json::DecodeError&) {
        throw Failure::rules;
    }
}

}  // namespace velmor
