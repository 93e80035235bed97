/*
 * Converts between sing-box outbound objects, Endpoint records and their stored JSON form. Import
 * reads an outbound leniently: unusable values become absent or take a default, and validate() at
 * the end decides whether the result can stand. Decoding a stored record is strict about types but
 * checks no rules, which is why outbound() validates again before it writes anything. Ids are the
 * first 12 bytes of a SHA-256 over the type, the address and the transport texts, so credentials
 * can change without changing an id.
 */
#include "Records/Endpoint.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include "Support/Failure.h"
#include "Support/Crypto.h"
#include "Support/Text.h"
#include "Support/Unicode.h"

namespace velmor {

namespace {

constexpr std::size_t maxHostCharacters = 253;
// Serves as a limit on bytes, on UTF-16 units and on characters: the first two are quick tests
// that imply the third. It is an int32_t to compare directly with ICU lengths.
constexpr int32_t maxNameCharacters = 100;

const std::vector<std::string_view> knownTypes = {"vless", "vmess", "shadowsocks", "trojan", "hysteria2"};

// Letters, marks and numbers of any script, and "-", ".", ":".
bool isHostText(std::string_view host) {
    // Plain ASCII names need no property lookup: its letters and digits are the only L and N there.
    bool ascii = true;
    for (char c : host) {
        // The cast matters where char is signed: bytes from 0x80 up would otherwise be negative
        // and miss this test.
        if (static_cast<unsigned char>(c) >= 0x80) {
            ascii = false;
            break;
        }
        bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric && c != '-' && c != '.' && c != ':') return false;
    }
    if (ascii) return true;
    bool ok = true;
    // ok is overwritten for each scalar, so the walk has to end at the first false; a later good
    // scalar would otherwise hide a bad one. Negative values are rejected before the category
    // lookup, which needs a real code point.
    unicode::forEachScalar(host, [&ok](std::int32_t c, std::size_t, std::size_t) {
        ok = c >= 0 && (c == '-' || c == '.' || c == ':' ||
                        (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0);
        return ok;
    });
    return ok;
}

// Whether the text holds a line break of the Unicode set.
bool hasLineBreak(std::string_view utf8) {
    // Stepping by single bytes cannot match inside a character, since UTF-8 continuation bytes lie
    // in 0x80 to 0xBF, outside the bytes tested for.
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        // Only LF, VT, FF, CR and the lead bytes of NEL and the two separators can start one.
        auto byte = static_cast<unsigned char>(utf8[i]);
        if ((byte < 0x0A || byte > 0x0D) && byte != 0xC2 && byte != 0xE2) continue;
        if (text::lineBreakAt(utf8, i, text::LineBreaks::eachUnicodeBreak) != 0) return true;
    }
    return false;
}

// A well-formed name of at most 100 bytes without line breaks has at most 100 UTF-16 units
// and is its own display name.
bool isDisplayName(std::string_view source) {
    // False does not mean that the name will change: 60 Cyrillic letters take 120 bytes and fail
    // here, yet displayName() returns them whole because they are only 60 UTF-16 units.
    return source.size() <= static_cast<std::size_t>(maxNameCharacters) && unicode::isValidUtf8(source) &&
           !hasLineBreak(source);
}

// The text without line breaks, cut to its first 100 user-perceived characters.
std::string displayName(std::string_view source) {
    if (isDisplayName(source)) return std::string(source);
    // ICU turns ill-formed bytes into U+FFFD, so the resulting name is valid UTF-8 even when the
    // tag is not.
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(source.data(), static_cast<int32_t>(source.size())));
    icu::UnicodeString kept;
    // Going by code unit is enough: every Unicode line break is a single unit, and surrogate
    // halves are not breaks, so pairs stay together.
    for (int32_t i = 0; i < text.length(); ++i)
        if (!text::isLineBreak(text.charAt(i))) kept.append(text.charAt(i));
    std::string out;
    // No more code units than the limit: nothing to cut, and no break iterator to build per import.
    if (kept.length() <= maxNameCharacters) return kept.toUTF8String(out);

    UErrorCode status = U_ZERO_ERROR;
    // The root locale keeps the cut independent of the language settings of the machine.
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) throw Failure::invalid;
    // The iterator works on kept without owning it, so kept must stay alive and unchanged until
    // the last next().
    it->setText(kept);
    int32_t end = it->first();
    // end is an offset in UTF-16 units that sits on a character boundary. With 101 flags of four
    // units each, 100 steps give 400 out of 404. With 60 flags there are 240 units but next() runs
    // out first, and end stays at the end of the text.
    for (int32_t count = 0; count < maxNameCharacters; ++count) {
        int32_t next = it->next();
        if (next == icu::BreakIterator::DONE) break;
        end = next;
    }
    kept.tempSubString(0, end).toUTF8String(out);
    return out;
}

// Removes whole runs of either bracket and does not ask for a pair. "[2001:db8::1]" loses both,
// "[]" becomes empty and is then refused as a host, and a bracket in the middle stays for
// isHostText() to refuse.
std::string stripBrackets(std::string_view text) {
    auto bracket = [](char c) { return c == '[' || c == ']'; };
    while (!text.empty() && bracket(text.front())) text.remove_prefix(1);
    while (!text.empty() && bracket(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Strict, unlike the readers below: one value that is not text fails the whole map, which suits
// stored records.
std::map<std::string, std::string> stringMap(const json::Value& value) {
    std::map<std::string, std::string> result;
    for (const auto& [key, element] : json::object(value).items()) result[key] = json::string(element);
    return result;
}

// Lenient reading of outbound keys: a missing key or one of another JSON type is absent.
const json::Value* member(const json::Value& object, std::string_view key) {
    // A value that is not an object has no members, so a whole outbound given as an array ends as
    // an empty type that validate() refuses. The returned pointer leads into the caller's object
    // and lives no longer than it does.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> stringMember(const json::Value& object, std::string_view key) {
    auto v = member(object, key);
    if (v && v->is_string()) return v->get<std::string>();
    return std::nullopt;
}

const json::Value* objectMember(const json::Value& object, std::string_view key) {
    auto v = member(object, key);
    return v && v->is_object() ? v : nullptr;
}

bool isTrue(const json::Value& object, std::string_view key) {
    auto v = member(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

// Text such as "443", a fraction such as 443.5 and an integer that json::integer refuses all count
// as absent. For a port that means 0, which validate() refuses.
std::optional<std::int64_t> integerMember(const json::Value& object, std::string_view key) {
    auto v = member(object, key);
    if (!v || !v->is_number_integer()) return std::nullopt;
    try {
        return json::integer<std::int64_t>(*v);
    } catch (const json::DecodeError&) {
        return std::nullopt;
    }
}

// One element that is not text makes the whole list absent: ["h2",3] gives nothing, while [] gives
// a list that is present and empty.
std::optional<std::vector<std::string>> stringsMember(const json::Value& object, std::string_view key) {
    auto v = member(object, key);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> result;
    for (const auto& element : *v) {
        if (!element.is_string()) return std::nullopt;
        result.push_back(element.get<std::string>());
    }
    return result;
}

}  // namespace

// outbound() writes these keys at its top level and then sets its own, so a key added here must
// not be one of those, or its value would be overwritten.
const std::vector<std::string>& Endpoint::fields() {
    static const std::vector<std::string> list = {"uuid", "password", "method", "security", "flow", "packet_encoding"};
    return list;
}

Endpoint::IdBytes Endpoint::idBytes() const {
    // Built with explicit lengths so the NUL separators stay inside the hashed bytes.
    auto text = [](const std::optional<std::string>& value) { return value ? std::string_view(*value) : ""; };
    // A 64-bit integer takes at most 20 characters with its sign, so to_chars cannot run out of
    // room even for a port that was not validated.
    char portDigits[24];
    auto portEnd = std::to_chars(std::begin(portDigits), std::end(portDigits), port).ptr;
    // The order of the parts and the separators are what the id is made from; changing either
    // gives every record another id. An absent text and an empty one count the same.
    const std::string_view parts[] = {type, host, std::string_view(portDigits, static_cast<std::size_t>(portEnd - portDigits)),
                                      text(sni), text(wsPath), text(wsHost)};
    // One buffer a thread: an import asks every server for its id.
    thread_local std::string input;
    input.clear();
    for (const auto& part : parts) {
        // Comparing addresses finds the first part, so six parts get five separators. They keep
        // neighbours apart: "ab" and "c" do not hash like "a" and "bc".
        if (&part != parts) input.push_back('\0');
        input.append(part);
    }
    auto digest = crypto::sha256(input);
    IdBytes bytes;
    std::copy_n(digest.begin(), bytes.size(), bytes.begin());
    return bytes;
}

std::string Endpoint::id() const { return crypto::hex(idBytes()); }

void Endpoint::validate() const {
    // Views against views: lengths are compared before any byte.
    using namespace std::string_view_literals;
    if (std::find(knownTypes.begin(), knownTypes.end(), type) == knownTypes.end()) throw Failure::invalid;
    if (port < 1 || port > 65535) throw Failure::invalid;
    // A host of at most 253 bytes has at most 253 characters; longer ones are counted.
    if (host.empty() || (host.size() > maxHostCharacters && unicode::characterCount(host) > maxHostCharacters))
        throw Failure::invalid;
    if (!isHostText(host)) throw Failure::invalid;
    // Both pass the character test above, so they have to be named here.
    if (host == "0.0.0.0"sv || host == "::"sv) throw Failure::invalid;
    const auto& allowed = fields();
    for (const auto& [key, value] : properties)
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) throw Failure::invalid;
    if (reality)
        for (const auto& [key, value] : *reality)
            if (key != "public_key"sv && key != "short_id"sv) throw Failure::invalid;
    // vless and vmess need a UUID, the other types a password that is not empty. Remaining
    // properties are checked by key alone.
    if (type == "vless"sv || type == "vmess"sv) {
        auto uuid = properties.find("uuid");
        // A view either way: a conditional between "" and the value would copy the value.
        if (!text::isUuid(uuid == properties.end() ? std::string_view() : std::string_view(uuid->second)))
            throw Failure::invalid;
    } else {
        auto password = properties.find("password");
        if (password == properties.end() || password->second.empty()) throw Failure::invalid;
    }
}

Endpoint Endpoint::fromOutbound(const json::Value& outbound) {
    Endpoint e;
    e.type = stringMember(outbound, "type").value_or("");
    e.host = stripBrackets(stringMember(outbound, "server").value_or(""));
    e.port = integerMember(outbound, "server_port").value_or(0);
    // The host must be set first, since it stands in for a missing tag, already without brackets.
    // A tag that is present but empty gives an empty name.
    e.name = displayName(stringMember(outbound, "tag").value_or(e.host));

    // Static so that the reference below has a lasting empty object to refer to when "tls" is
    // missing or of another type.
    static const json::Value none = json::Value::object();
    const json::Value& tls = objectMember(outbound, "tls") ? *objectMember(outbound, "tls") : none;
    e.tls = isTrue(tls, "enabled");
    e.sni = stringMember(tls, "server_name");
    e.alpn = stringsMember(tls, "alpn");
    if (auto utls = objectMember(tls, "utls"); utls && isTrue(*utls, "enabled"))
        e.fingerprint = stringMember(*utls, "fingerprint").value_or("chrome");
    if (auto reality = objectMember(tls, "reality"); reality && isTrue(*reality, "enabled")) {
        auto key = stringMember(*reality, "public_key");
        // Checked here because validate() looks only at which keys reality holds, not at whether
        // the key has a value.
        if (!key || key->empty()) throw Failure::invalid;
        e.reality = std::map<std::string, std::string>{
            {"public_key", *key}, {"short_id", stringMember(*reality, "short_id").value_or("")}};
    }

    if (auto transport = objectMember(outbound, "transport")) {
        auto kind = stringMember(*transport, "type").value_or("");
        if (kind == "ws") {
            // Set for every "ws" transport, with "/" as default, because the presence of wsPath is
            // what later marks the record as WebSocket.
            e.wsPath = stringMember(*transport, "path").value_or("/");
            if (auto headers = objectMember(*transport, "headers")) {
                e.wsHost = stringMember(*headers, "Host");
                if (!e.wsHost) e.wsHost = stringMember(*headers, "host");
            }
        } else if (!kind.empty()) {
            // A transport the record cannot hold is refused instead of dropped. A missing "type",
            // or one that is not text, counts as no transport.
            throw Failure::invalid;
        }
    }

    for (const auto& key : fields())
        if (auto value = stringMember(outbound, key)) e.properties[key] = *value;

    e.validate();
    return e;
}

std::string Endpoint::nameFromTag(std::string_view tag) { return displayName(tag); }

std::string Endpoint::nameFromTag(std::string&& tag) {
    if (isDisplayName(tag)) return std::move(tag);
    return displayName(tag);
}

std::string Endpoint::hostFromServer(std::string_view server) { return stripBrackets(server); }

json::Value Endpoint::outbound(std::string_view address, std::string_view device) const {
    validate();
    json::Value out = json::Value::object();
    // Properties go in first so that the fixed keys below win. "server" is the address passed in;
    // host serves only as a fallback for the TLS name and the Host header.
    for (const auto& [key, value] : properties) out[key] = value;
    out["type"] = type;
    out["tag"] = "personal";
    out["server"] = address;
    out["server_port"] = port;
    out["bind_interface"] = device;
    if (tls) {
        json::Value t = json::Value::object();
        t["enabled"] = true;
        t["server_name"] = sni && !sni->empty() ? *sni : host;
        if (fingerprint) t["utls"] = {{"enabled", true}, {"fingerprint", *fingerprint}};
        if (alpn) t["alpn"] = *alpn;
        if (reality) {
            json::Value r = json::Value::object();
            for (const auto& [key, value] : *reality) r[key] = value;
            r["enabled"] = true;
            t["reality"] = std::move(r);
        }
        out["tls"] = std::move(t);
    }
    if (wsPath) {
        // Only absent values fall through here: an empty wsHost or sni is used as it is, whereas
        // server_name above treats an empty sni as missing.
        std::string headerHost = wsHost ? *wsHost : sni ? *sni : host;
        out["transport"] = {{"type", "ws"}, {"path", *wsPath}, {"headers", {{"Host", headerHost}}}};
    }
    return out;
}

// The order of these lines is the order of keys in the stored text. properties is written even
// when empty, because fromJson() requires it; absent optionals are left out, and empty ones are
// kept.
json::Ordered Endpoint::toJson() const {
    json::Ordered j = json::Ordered::object();
    j["name"] = name;
    j["host"] = host;
    j["port"] = port;
    j["type"] = type;
    j["properties"] = json::Ordered::object();
    for (const auto& [key, value] : properties) j["properties"][key] = value;
    j["tls"] = tls;
    if (sni) j["sni"] = *sni;
    if (fingerprint) j["fingerprint"] = *fingerprint;
    if (reality) {
        j["reality"] = json::Ordered::object();
        for (const auto& [key, value] : *reality) j["reality"][key] = value;
    }
    if (wsPath) j["wsPath"] = *wsPath;
    if (wsHost) j["wsHost"] = *wsHost;
    if (alpn) j["alpn"] = *alpn;
    return j;
}

// Optional fields accept a missing key or null. The others must be present with the right type, or
// json::DecodeError is thrown.
Endpoint Endpoint::fromJson(const json::Value& value) {
    json::Object o(value);
    Endpoint e;
    e.name = o.string("name");
    e.host = o.string("host");
    e.port = o.integer<std::int64_t>("port");
    e.type = o.string("type");
    e.properties = stringMap(o.at("properties"));
    e.tls = o.boolean("tls");
    e.sni = o.optionalString("sni");
    e.fingerprint = o.optionalString("fingerprint");
    e.reality = o.optional("reality", stringMap);
    e.wsPath = o.optionalString("wsPath");
    e.wsHost = o.optionalString("wsHost");
    e.alpn = o.optionalStrings("alpn");
    return e;
}

}  // namespace velmor
