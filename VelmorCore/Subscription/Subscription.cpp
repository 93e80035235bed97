#include "Subscription/Subscription.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include <arpa/inet.h>
#include <locale.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "LinuxPlatform/SystemState/OsRelease.h"
#include "Support/Failure.h"
#include "Support/Json.h"
#include "Support/Text.h"
#include "Support/Unicode.h"

namespace velmor {

namespace {

using text::isHexDigit;
using text::LineBreaks;
using text::lines;
using text::percentDecoded;
using text::split;

// --- Links (RFC 3986 syntax) -------------------------------------------------------------

constexpr bool isAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isUnreserved(char c) { return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
constexpr bool isSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }

// The bytes `allowed` accepts, by table: the link syntax asks this of nearly every byte of a list.
using ByteClass = std::array<bool, 256>;

template <class F>
constexpr ByteClass byteClass(F allowed) {
    ByteClass table{};
    for (int c = 0; c < 256; ++c) table[static_cast<std::size_t>(c)] = allowed(static_cast<char>(c));
    return table;
}

constexpr bool isPchar(char c) { return isUnreserved(c) || isSubDelim(c) || c == ':' || c == '@'; }

constexpr ByteClass queryChars = byteClass([](char c) { return isPchar(c) || c == '/' || c == '?'; });
constexpr ByteClass pathChars = byteClass([](char c) { return isPchar(c) || c == '/'; });
constexpr ByteClass userinfoChars = byteClass([](char c) { return isUnreserved(c) || isSubDelim(c) || c == ':'; });
constexpr ByteClass hostChars = byteClass([](char c) { return isUnreserved(c) || isSubDelim(c); });

// Every character is in `allowed` or starts a well-formed percent escape.
bool matches(std::string_view text, const ByteClass& allowed) {
    const auto in = [&allowed](char c) { return allowed[static_cast<unsigned char>(c)]; };
    for (std::size_t i = 0; i < text.size();) {
        // Four plain characters at a time, without a branch for each.
        if (i + 4 <= text.size() && (in(text[i]) & in(text[i + 1]) & in(text[i + 2]) & in(text[i + 3]))) {
            i += 4;
        } else if (text[i] == '%') {
            if (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2])) return false;
            i += 3;
        } else if (in(text[i])) {
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

struct Link {
    std::string_view scheme;
    bool hasAuthority = false;
    std::optional<std::string_view> userinfo;
    std::string_view host;  // inside the brackets for an IP literal
    bool ipLiteral = false;
    std::optional<std::string_view> port;  // digits, possibly none
    std::optional<std::string_view> query;
    std::optional<std::string_view> fragment;
};

std::optional<Link> parseLink(std::string_view text) {
    Link link;
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
    for (char c : text.substr(0, colon))
        if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    link.scheme = text.substr(0, colon);
    std::string_view rest = text.substr(colon + 1);

    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        link.fragment = rest.substr(hash + 1);
        if (!matches(*link.fragment, queryChars)) return std::nullopt;
        rest = rest.substr(0, hash);
    }
    if (auto mark = rest.find('?'); mark != std::string_view::npos) {
        link.query = rest.substr(mark + 1);
        if (!matches(*link.query, queryChars)) return std::nullopt;
        rest = rest.substr(0, mark);
    }

    std::string_view path = rest;
    if (rest.starts_with("//")) {
        link.hasAuthority = true;
        rest.remove_prefix(2);
        auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

        if (auto at = authority.find('@'); at != std::string_view::npos) {
            link.userinfo = authority.substr(0, at);
            if (!matches(*link.userinfo, userinfoChars)) return std::nullopt;
            authority = authority.substr(at + 1);
        }
        std::string_view portText;
        bool hasPort = false;
        if (authority.starts_with("[")) {
            auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            link.host = authority.substr(1, close - 1);
            link.ipLiteral = true;
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                hasPort = true;
                portText = after.substr(1);
            }
            in6_addr address;
            if (inet_pton(AF_INET6, std::string(link.host).c_str(), &address) != 1) return std::nullopt;
        } else {
            auto portColon = authority.find(':');
            link.host = authority.substr(0, portColon);
            if (portColon != std::string_view::npos) {
                hasPort = true;
                portText = authority.substr(portColon + 1);
            }
            if (!matches(link.host, hostChars)) return std::nullopt;
        }
        if (hasPort) {
            for (char c : portText)
                if (!isDigit(c)) return std::nullopt;
            link.port = portText;
        }
    }
    if (!matches(path, pathChars)) return std::nullopt;
    return link;
}

std::string decodedOrRefuse(std::string_view text) {
    auto value = percentDecoded(text);
    if (!value) throw Failure::invalid;
    return std::move(*value);
}

// A percent-decoded part of a link. Without an escape it is the link's own text, which the
// syntax check left ASCII, so it needs neither a copy nor a UTF-8 check.
class Piece {
public:
    // Throws Failure::invalid when the escapes do not decode to UTF-8. `escapes`: whether the
    // text the part comes from holds any "%" at all (without one, none is looked for).
    explicit Piece(std::string_view raw, bool escapes = true) {
        if (!escapes || raw.find('%') == std::string_view::npos) raw_ = raw;
        else decoded_ = decodedOrRefuse(raw);
    }
    std::string_view view() const { return decoded_ ? std::string_view(*decoded_) : raw_; }
    // The text as a string of its own, the decoded one moved out.
    std::string take() && { return decoded_ ? std::move(*decoded_) : std::string(raw_); }

private:
    std::string_view raw_;
    std::optional<std::string> decoded_;
};

// The link parameters the import reads, each in its own slot; every other one is only checked.
enum Parameter : std::size_t {
    typeParameter,
    securityParameter,
    sniParameter,
    fpParameter,
    flowParameter,
    pbkParameter,
    sidParameter,
    pathParameter,
    hostParameter,
    alpnParameter,
    parameterCount,
};

// The slot of a parameter's name; parameterCount for a name no slot holds.
std::size_t parameterSlot(std::string_view name) {
    static constexpr std::array<std::string_view, parameterCount> names = {"type", "security", "sni",  "fp",   "flow",
                                                                         "pbk",  "sid",      "path", "host", "alpn"};
    // Length and first byte rule out nearly every name before any comparison.
    for (std::size_t slot = 0; slot < names.size(); ++slot)
        if (names[slot].size() == name.size() && names[slot][0] == name[0] && names[slot] == name) return slot;
    return parameterCount;
}

// --- Text helpers -----------------------------------------------------------------------

// The body, repaired as UTF-8 and without its White_Space scalars, decoded as strict base64, in
// one pass. An ill-formed sequence, which repair would turn into U+FFFD, is no white space and
// no base64, so it rules the base64 out just the same without any repair.
std::optional<std::string> base64OfBody(std::string_view body) {
    static const auto asciiWhiteSpace = [] {
        std::array<bool, 128> table{};
        for (UChar32 c = 0; c < 128; ++c) table[static_cast<std::size_t>(c)] = u_isUWhiteSpace(c);
        return table;
    }();
    return json::base64DecodeSkipping(body, [](std::string_view rest) -> std::size_t {
        auto byte = static_cast<unsigned char>(rest[0]);
        if (byte < 0x80) return asciiWhiteSpace[byte] ? 1 : 0;
        std::size_t length = 0;
        unicode::forEachScalar(rest, [&](std::int32_t c, std::size_t, std::size_t size) {
            if (c >= 0 && u_isUWhiteSpace(c)) length = size;
            return false;
        });
        return length;
    });
}

// The ids of the servers kept so far, in one flat table: thousands of small nodes would cost more
// than the lookups. Ids are digest bytes, spread evenly already, so their first bytes are the hash.
class IdSet {
public:
    void reserve(std::size_t count) {
        std::size_t size = 16;
        while (size < 2 * count) size *= 2;
        if (size > slots_.size()) rehash(size);
    }
    // Whether the id was new (and is now held).
    bool insert(const Endpoint::IdBytes& id) {
        if (2 * (count_ + 1) > slots_.size()) rehash(std::max<std::size_t>(16, 2 * slots_.size()));
        for (std::size_t at = start(id);; at = (at + 1) & (slots_.size() - 1)) {
            auto& slot = slots_[at];
            if (!slot.used) {
                slot = {id, true};
                ++count_;
                return true;
            }
            if (slot.id == id) return false;
        }
    }

    // Brings the slot where a lookup of the id starts into the cache.
    void prefetch(const Endpoint::IdBytes& id) const { __builtin_prefetch(&slots_[start(id)]); }

private:
    struct Slot {
        Endpoint::IdBytes id{};
        bool used = false;
    };

    std::size_t start(const Endpoint::IdBytes& id) const {
        std::uint64_t hash;
        std::memcpy(&hash, id.data(), sizeof hash);
        return static_cast<std::size_t>(hash) & (slots_.size() - 1);
    }
    void rehash(std::size_t size) {
        std::vector<Slot> old(size);
        old.swap(slots_);
        count_ = 0;
        for (const auto& slot : old)
            if (slot.used) insert(slot.id);
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

// Whether the text can be a JSON object: the reader skips a byte order mark and the blanks
// before the first token, which must be "{".
bool mayBeObject(std::string_view text) {
    if (text.starts_with("\xEF")) return true;
    auto first = text.find_first_not_of(" \t\n\r");
    return first != std::string_view::npos && text[first] == '{';
}

// Horizontal blanks: space separators and tab.
bool isBlank(UChar32 c) { return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR; }

std::string_view trimmedBlanks(std::string_view text) {
    std::size_t first = std::string_view::npos, last = 0;
    unicode::forEachScalar(text, [&](std::int32_t c, std::size_t at, std::size_t size) {
        if (isBlank(c)) return;
        if (first == std::string_view::npos) first = at;
        last = at + size;
    });
    if (first == std::string_view::npos) return {};
    return text.substr(first, last - first);
}

// The whole text as strtod reads it in the C locale, with nothing before or after.
std::optional<double> number(std::string_view text) {
    static locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    if (text.empty() || text.front() == ' ' || (text.front() >= '\t' && text.front() <= '\r')) return std::nullopt;
    std::string copy(text);
    char* end = nullptr;
    double value = strtod_l(copy.c_str(), &end, c);
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

bool headerSafe(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The subscription link: exactly "https", a host, no user name or password.
bool acceptableLink(const std::string& url) {
    auto link = parseLink(url);
    if (!link || link->scheme != "https" || !link->hasAuthority || link->userinfo) return false;
    if (link->host.empty()) return false;
    auto host = percentDecoded(link->host);
    if (!host || host->empty()) return false;
    return HttpClient::acceptsUrl(url);
}

}  // namespace

bool Subscription::quotaExhausted(std::string_view userinfo, double now) {
    std::string text = unicode::repairUtf8(userinfo);
    std::map<std::string, double, std::less<>> values;
    for (auto piece : split(text, ';')) {
        auto parts = split(trimmedBlanks(piece), '=');
        if (parts.size() != 2) continue;
        std::string key(parts[0]);
        if (auto value = number(parts[1])) values[key] = *value;
        else values.erase(key);
    }
    auto value = [&](std::string_view key) -> std::optional<double> {
        auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
    if (auto expire = value("expire"); expire && *expire > 0 && now >= *expire) return true;
    if (auto total = value("total"); total && *total > 0 &&
                                     value("upload").value_or(0) + value("download").value_or(0) >= *total)
        return true;
    return false;
}

void Subscription::vless(std::string_view line, Endpoint& e) {
    auto link = parseLink(line);
    if (!link || link->scheme != "vless" || !link->hasAuthority || !link->userinfo) throw Failure::invalid;
    Piece hostPiece(link->ipLiteral ? std::string_view() : link->host);
    std::string_view host = link->ipLiteral ? link->host : hostPiece.view();
    if (host.empty()) throw Failure::invalid;
    Piece user(link->userinfo->substr(0, link->userinfo->find(':')));

    std::array<std::optional<Piece>, parameterCount> slots;
    if (link->query) {
        const std::string_view query = *link->query;
        const bool escapes = query.find('%') != std::string_view::npos;
        // Items end at "&", a name at the item's first "="; one pass over the query finds both.
        std::size_t start = 0, equals = std::string_view::npos;
        for (std::size_t at = 0; at <= query.size(); ++at) {
            if (at < query.size() && query[at] != '&') {
                if (query[at] == '=' && equals == std::string_view::npos) equals = at;
                continue;
            }
            std::string_view item = query.substr(start, at - start);
            bool hasValue = equals != std::string_view::npos;
            std::size_t nameEnd = hasValue ? equals - start : item.size();
            start = at + 1;
            equals = std::string_view::npos;
            Piece name(item.substr(0, nameEnd), escapes);
            auto slot = parameterSlot(name.view());
            if (!hasValue) {
                if (slot < parameterCount) slots[slot].reset();
                continue;
            }
            Piece value(item.substr(nameEnd + 1), escapes);
            if (slot < parameterCount) slots[slot] = std::move(value);
        }
    }
    auto parameter = [&](Parameter name) -> std::optional<std::string_view> {
        const auto& slot = slots[name];
        if (!slot) return std::nullopt;
        return slot->view();
    };
    auto text = [&](Parameter name, std::string_view otherwise) {
        return std::string(parameter(name).value_or(otherwise));
    };

    std::int64_t port = 443;
    if (link->port && !link->port->empty()) {
        // Leading zeros are allowed; anything past 99999 is out of range either way.
        port = 0;
        for (char c : *link->port) port = std::min<std::int64_t>(port * 10 + (c - '0'), 100'000);
    }

    std::string_view network = parameter(typeParameter).value_or("tcp");
    std::string_view security = parameter(securityParameter).value_or("reality");

    // The record fromOutbound would make of the sing-box outbound the link stands for, filled in
    // directly: building that outbound and reading it back costs more than the rest of the import.
    e.type = "vless";
    e.host = Endpoint::hostFromServer(host);
    e.port = port;
    e.name = link->fragment ? Endpoint::nameFromTag(Piece(*link->fragment).take()) : Endpoint::nameFromTag(host);
    e.tls = true;
    e.sni = text(sniParameter, host);
    e.fingerprint = text(fpParameter, "chrome");
    // Entries made in place and in key order, each placed after the last without a search.
    auto& properties = e.properties;
    properties.emplace_hint(properties.end(), "flow", text(flowParameter, ""));
    properties.emplace_hint(properties.end(), "packet_encoding", "xudp");
    properties.emplace_hint(properties.end(), "uuid", user.view());

    if (security == "reality") {
        auto key = parameter(pbkParameter);
        if ((network != "tcp" && network != "raw") || !key || key->empty()) throw Failure::invalid;
        auto& reality = e.reality.emplace();
        reality.emplace_hint(reality.end(), "public_key", *key);
        reality.emplace_hint(reality.end(), "short_id", parameter(sidParameter).value_or(""));
    } else if (security == "tls") {
        if (network == "ws") {
            e.wsPath = text(pathParameter, "/");
            e.wsHost = text(hostParameter, host);
        } else if (network != "tcp" && network != "raw") {
            throw Failure::invalid;
        }
    } else {
        throw Failure::invalid;
    }
    if (auto alpn = parameter(alpnParameter)) {
        std::vector<std::string> names;
        for (auto name : split(*alpn, ',')) names.emplace_back(name);
        e.alpn = std::move(names);
    }
    e.validate();
}

std::vector<Endpoint> Subscription::parse(std::string_view body) {
    if (body.empty() || body.size() > bodyLimit) throw Failure::invalid;

    auto decodedBody = base64OfBody(body);
    std::string_view payload = decodedBody ? std::string_view(*decodedBody) : body;

    // Duplicates by id are dropped; the first of each stays.
    std::vector<Endpoint> servers;
    IdSet seen;
    auto keep = [&](Endpoint&& endpoint) {
        if (seen.insert(endpoint.idBytes())) servers.push_back(std::move(endpoint));
    };
    bool fromDocument = false;
    try {
        json::Value document = mayBeObject(payload) ? json::parse(payload) : json::Value();
        if (document.is_object()) {
            auto outbounds = document.find("outbounds");
            if (outbounds != document.end() && outbounds->is_array()) {
                bool allObjects = true;
                for (const auto& element : *outbounds) allObjects = allObjects && element.is_object();
                if (allObjects) {
                    fromDocument = true;
                    for (const auto& element : *outbounds) {
                        try {
                            keep(Endpoint::fromOutbound(element));
                        } catch (Failure) {
                        }
                    }
                }
            }
        }
    } catch (const json::DecodeError&) {
    }

    if (!fromDocument) {
        // Well-formed text, the usual case, is read in place.
        std::string repaired;
        std::string_view text = payload;
        if (!unicode::isValidUtf8(payload)) text = repaired = unicode::repairUtf8(payload);
        auto list = lines(text, LineBreaks::unicodeBreaksCrLfOnce);
        // Room for every line that may hold a server (none is shorter than "vless://", a UUID,
        // "@", a host and "?pbk=" with a key), up to one for each 128 bytes of text: growing a
        // list of thousands of servers step by step costs more than filling it.
        constexpr std::size_t shortestLink = 52;
        std::size_t candidates = std::count_if(list.begin(), list.end(), [](std::string_view line) {
            return line.size() >= shortestLink && line.starts_with("vless://");
        });
        servers.reserve(std::min(candidates, text.size() / 128));
        seen.reserve(servers.capacity());
        // Each server is read straight into its place in the list, and taken back out when the
        // link is refused.
        std::vector<Endpoint::IdBytes> ids;
        ids.reserve(servers.capacity());
        for (auto line : list) {
            if (line.empty()) continue;
            auto& endpoint = servers.emplace_back();
            try {
                vless(line, endpoint);
            } catch (Failure) {
                servers.pop_back();
                continue;
            }
            ids.push_back(endpoint.idBytes());
        }
        // Then the duplicates go, the first of each id staying. The table of thousands of ids
        // misses the cache at nearly every lookup, so each slot is fetched a few lookups ahead.
        constexpr std::size_t ahead = 8;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (i + ahead < ids.size()) seen.prefetch(ids[i + ahead]);
            if (!seen.insert(ids[i])) continue;
            if (kept != i) servers[kept] = std::move(servers[i]);
            ++kept;
        }
        servers.erase(servers.begin() + static_cast<std::ptrdiff_t>(kept), servers.end());
    }

    if (servers.empty()) throw Failure::invalid;
    return servers;
}

std::vector<Endpoint> Subscription::load(const std::string& url, const std::string& hardware,
                                         const HttpClient& client, std::stop_token stop) {
    if (!acceptableLink(url) || !headerSafe(hardware)) throw Failure::invalid;

    const std::vector<HttpClient::Header> headers = {
        {"User-Agent", "singbox"},
        {"x-hwid", hardware},
        {"x-device-os", "darwin"},
        {"x-device-model", "Velmor Connect"},
        {"x-ver-os", operatingSystemVersion()},
    };

    std::string body;
    auto onResponse = [](const HttpClient::Response& response) {
        if (response.status != 200 || !response.url.starts_with("https:")) throw Failure::fetch;
        double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        if (quotaExhausted(response.header("subscription-userinfo").value_or(""), now)) throw Failure::expired;
    };
    auto onData = [&body](std::string_view piece) {
        // Refuse the byte that would pass the limit, before it is kept.
        if (piece.size() > bodyLimit - body.size()) throw Failure::invalid;
        body.append(piece);
    };
    try {
        client.get(url, headers, onResponse, onData, stop);
    } catch (const HttpClient::Error& error) {
        if (error.kind() == HttpClient::Error::Kind::insecureRedirect) throw Failure::fetch;
        throw;
    }
    return parse(body);
}

}  // namespace velmor
