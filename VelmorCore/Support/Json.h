#pragma once

// Strict JSON reading and compact writing for every record the system sends or stores.
//
// Reading follows the record conventions: keys are field names; a missing or null optional field
// reads as absent; a missing required field, a value of the wrong JSON type, an integer out of
// range or a fraction where an integer is due fails the whole decoding with DecodeError.

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmor::json {

// Objects with sorted keys: the form of the sing-box documents, and what parsing produces.
using Value = nlohmann::json;
// Objects that keep insertion order: records whose fields are written in a fixed order.
using Ordered = nlohmann::ordered_json;

struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct EncodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Deepest nesting of arrays and objects that parsing accepts.
inline constexpr int maxDepth = 64;

// Parses one JSON text (UTF-8). Throws DecodeError on a syntax error, invalid UTF-8, trailing
// data or nesting deeper than maxDepth.
[[nodiscard]] Value parse(std::string_view text);

// Reads one JSON text by the same rules as parse(), handing each token to `handler` instead of
// building a document. Throws DecodeError where parse() would, or when the handler stops.
void parseEvents(std::string_view text, nlohmann::json_sax<Value>& handler);

// Compact text. escapeSlashes writes "/" as "\/" (the platform writer's default form).
// Throws EncodeError when a string holds invalid UTF-8.
std::string write(const Value& value, bool escapeSlashes = false);
std::string write(const Ordered& value, bool escapeSlashes = false);

// --- Typed reading of single values -------------------------------------------------------

const Value& object(const Value& value);
const Value::array_t& array(const Value& value);
std::string string(const Value& value);
bool boolean(const Value& value);
double number(const Value& value);  // any JSON number, never a boolean

// A JSON integer (no fraction, no exponent form with fraction) that fits T.
template <std::integral T>
T integer(const Value& value);

// Padded standard base64, decoded strictly.
std::vector<std::uint8_t> bytes(const Value& value);

// A point in time: seconds since 2001-01-01 00:00:00 UTC.
inline double date(const Value& value) { return number(value); }

std::vector<std::string> strings(const Value& value);

template <class F>
auto arrayOf(const Value& value, F decodeElement) {
    using T = decltype(decodeElement(std::declval<const Value&>()));
    std::vector<T> result;
    for (const auto& element : array(value)) result.push_back(decodeElement(element));
    return result;
}

// --- Field access on objects --------------------------------------------------------------

// A view of one JSON object with strict accessors by field name.
class Object {
public:
    explicit Object(const Value& value) : value_(&object(value)) {}

    // Required field: missing or null fails.
    const Value& at(std::string_view key) const;
    // Optional field: missing or null gives nullptr.
    const Value* find(std::string_view key) const;
    bool has(std::string_view key) const { return find(key) != nullptr; }

    std::string string(std::string_view key) const { return json::string(at(key)); }
    bool boolean(std::string_view key) const { return json::boolean(at(key)); }
    double number(std::string_view key) const { return json::number(at(key)); }
    template <std::integral T>
    T integer(std::string_view key) const { return json::integer<T>(at(key)); }
    std::vector<std::uint8_t> bytes(std::string_view key) const { return json::bytes(at(key)); }
    std::vector<std::string> strings(std::string_view key) const { return json::strings(at(key)); }

    std::optional<std::string> optionalString(std::string_view key) const;
    std::optional<bool> optionalBoolean(std::string_view key) const;
    std::optional<double> optionalNumber(std::string_view key) const;
    template <std::integral T>
    std::optional<T> optionalInteger(std::string_view key) const {
        if (auto v = find(key)) return json::integer<T>(*v);
        return std::nullopt;
    }
    std::optional<std::vector<std::string>> optionalStrings(std::string_view key) const;

    // Decodes an optional field with the given function.
    template <class F>
    auto optional(std::string_view key, F decode) const
        -> std::optional<decltype(decode(std::declval<const Value&>()))> {
        if (auto v = find(key)) return decode(*v);
        return std::nullopt;
    }

    const Value& value() const { return *value_; }

private:
    const Value* value_;
};

// --- Enumerations with payloads ------------------------------------------------------------

// {"name": {"_0": ..., "_1": ...}}: the case name and its payload object.
struct Case {
    std::string name;
    const Value* payloads;  // the object under the case name
    const Value* payload(int index) const;  // "_<index>", nullptr when missing or null
};

// Reads a payload-carrying enumeration value. Keys that are not among `names` are dropped; exactly
// one key must remain, and its value must be an object.
Case enumCase(const Value& value, const std::vector<std::string_view>& names);

// Builds {"name": {"_0": p0, ...}}; with no payloads the inner object is empty.
Ordered caseValue(std::string_view name, std::vector<Ordered> payloads = {});

// --- Enumerations coded as their raw texts -----------------------------------------------

// `names` holds the raw text of every case, in case order.
template <class E, std::size_t N>
std::string_view rawText(const std::array<std::string_view, N>& names, E value) {
    return names.at(static_cast<std::size_t>(value));
}

// The case whose raw text equals the text exactly; none for any other text.
template <class E, std::size_t N>
std::optional<E> caseOfRawText(const std::array<std::string_view, N>& names, std::string_view text) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// Throws DecodeError ("unknown <what>") for a non-string or a text that names no case.
template <class E, std::size_t N>
E caseFromJson(const std::array<std::string_view, N>& names, const Value& value, std::string_view what) {
    auto found = caseOfRawText<E>(names, string(value));
    if (!found) throw DecodeError("unknown " + std::string(what));
    return *found;
}

// --- Base64 ---------------------------------------------------------------------------------

std::string base64Encode(const std::vector<std::uint8_t>& data);
std::string base64Encode(std::string_view data);
// Strict: standard alphabet, padding required, no whitespace, length a multiple of 4.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);
// The same decoding of what is left of `text` once the characters `skipped` picks are taken out,
// in one pass, with the bytes as a string. skipped(rest) gives the byte length of the character
// to leave out at the start of `rest`, or 0; it is asked only where a byte is no base64 character.
template <class F>
std::optional<std::string> base64DecodeSkipping(std::string_view text, F skipped);

// --- Template definitions -----------------------------------------------------------------

namespace detail {
// Sextet values of the standard alphabet; 64 for "=", -1 for every other byte.
inline constexpr std::array<std::int8_t, 256> base64Values = [] {
    std::array<std::int8_t, 256> table{};
    table.fill(-1);
    constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    table['='] = 64;
    return table;
}();
}  // namespace detail

template <class F>
std::optional<std::string> base64DecodeSkipping(std::string_view text, F skipped) {
    std::string out(text.size() / 4 * 3, '\0');
    std::size_t size = 0;
    std::uint32_t bits = 0;
    int held = 0;     // sextets of the group of four so far
    int padding = 0;  // "=" seen in it
    bool ended = false;  // a padded group closed the text
    const auto valueAt = [&text](std::size_t at) { return detail::base64Values[static_cast<unsigned char>(text[at])]; };
    for (std::size_t i = 0; i < text.size();) {
        // Whole groups of four sextets, the bulk of any text, in a tight loop of their own. A value
        // outside 0 to 63 (-1, or 64 for "=") sets a bit above the sextet's six.
        if (held == 0 && !ended) {
            char* to = out.data() + size;
            for (; i + 4 <= text.size(); i += 4, to += 3) {
                int a = valueAt(i), b = valueAt(i + 1), c = valueAt(i + 2), d = valueAt(i + 3);
                if (((a | b | c | d) & ~63) != 0) break;
                std::uint32_t group = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
                to[0] = static_cast<char>(group >> 16);
                to[1] = static_cast<char>(group >> 8);
                to[2] = static_cast<char>(group);
            }
            size = static_cast<std::size_t>(to - out.data());
            if (i == text.size()) break;
        }
        int value = valueAt(i);
        if (value < 0) {
            std::size_t length = skipped(text.substr(i));
            if (length == 0) return std::nullopt;
            i += length;
            continue;
        }
        ++i;
        if (ended) return std::nullopt;
        if (value < 64) {
            if (padding) return std::nullopt;
            bits = bits << 6 | static_cast<std::uint32_t>(value);
            if (++held == 4) {
                out[size++] = static_cast<char>(bits >> 16);
                out[size++] = static_cast<char>(bits >> 8);
                out[size++] = static_cast<char>(bits);
                held = 0;
                bits = 0;
            }
            continue;
        }
        // Padding fills the last group after two or three sextets.
        if (held < 2) return std::nullopt;
        if (held + ++padding < 4) continue;
        if (held == 3) {
            out[size++] = static_cast<char>(bits >> 10);
            out[size++] = static_cast<char>(bits >> 2);
        } else {
            out[size++] = static_cast<char>(bits >> 4);
        }
        ended = true;
    }
    if (held && !ended) return std::nullopt;
    out.resize(size);
    return out;
}

template <std::integral T>
T integer(const Value& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return boolean(value);
    } else {
        if (value.is_number_unsigned()) {
            auto v = value.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
                throw DecodeError("integer out of range");
            return static_cast<T>(v);
        }
        if (value.is_number_integer()) {
            auto v = value.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (v < 0) throw DecodeError("negative value for an unsigned field");
                if (static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max())
                    throw DecodeError("integer out of range");
            } else {
                if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
                    throw DecodeError("integer out of range");
            }
            return static_cast<T>(v);
        }
        throw DecodeError("expected an integer");
    }
}

}  // namespace velmor::json
