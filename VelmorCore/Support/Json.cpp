/*
 * Wraps the nlohmann parser and writer so that callers meet only DecodeError and EncodeError for
 * bad data. Text first passes a NUL and depth check, then becomes a document or a stream of
 * events. The typed readers check a value's JSON type before taking it, and Object and Case build
 * on them for fields and enumeration payloads. Both hold pointers into the parsed document, which
 * must outlive them. Base64 encoding is done here, while decoding runs through the header's
 * template.
 */
#include "Support/Json.h"

#include <array>

namespace velmor::json {

namespace {

// Nesting depth of the arrays and objects, judged from the brackets outside string literals.
// Done before parsing because the library's parser callback rescans the enclosing array each
// time an object ends, which makes a long array of objects take quadratic time.
bool nestedTooDeeply(std::string_view text) {
    int depth = 0;
    bool inString = false, escaped = false;
    for (char c : text) {
        if (inString) {
            // The character after a backslash is passed over, so an escaped quote does not end the
            // string and let its brackets count.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With maxDepth at 64, the 64th open bracket passes and the 65th fails.
            if (++depth > maxDepth) return true;
        } else if (c == ']' || c == '}') {
            // A stray closer can take the depth below zero; the parser then rejects the text at
            // that closer.
            --depth;
        }
    }
    return false;
}

// What every text must pass before the library's parser sees it.
void checkText(std::string_view text) {
    // The parser takes a NUL byte for the end of the text and would accept whatever follows it; no
    // JSON text holds a raw NUL.
    if (text.find('\0') != std::string_view::npos) throw DecodeError("NUL byte in JSON text");
    if (nestedTooDeeply(text)) throw DecodeError("JSON nested too deeply");
}

}  // namespace

Value parse(std::string_view text) {
    checkText(text);
    try {
        // No callback is given, and comments count as syntax errors. The catch takes the library's
        // base exception because a number too large for a double, such as 1e999, raises a
        // different type from a syntax error.
        return Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                            /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception&) {
        throw DecodeError("malformed JSON");
    }
}

void parseEvents(std::string_view text, nlohmann::json_sax<Value>& handler) {
    checkText(text);
    bool complete = false;
    try {
        // False comes back for a syntax error and also when the handler returns false. By then the
        // handler may have received tokens, so what it gathered is partial whenever this function
        // throws. Exceptions of other types thrown by the handler pass through unchanged.
        complete = Value::sax_parse(text.begin(), text.end(), &handler, Value::input_format_t::json,
                                    /*strict=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception&) {
        complete = false;
    }
    if (!complete) throw DecodeError("malformed JSON");
}

namespace {

std::string escapeSlashesIn(std::string text) {
    // A "/" can only occur inside string literals of a JSON text, so a plain replacement is exact.
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '/') out += "\\/";
        else out += c;
    }
    return out;
}

template <class J>
std::string writeAny(const J& value, bool escapeSlashes) {
    std::string text;
    try {
        text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception&) {
        throw EncodeError("text is not valid UTF-8");
    }
    return escapeSlashes ? escapeSlashesIn(std::move(text)) : text;
}

}  // namespace

std::string write(const Value& value, bool escapeSlashes) { return writeAny(value, escapeSlashes); }
std::string write(const Ordered& value, bool escapeSlashes) { return writeAny(value, escapeSlashes); }

// Returns the same value, not a copy, so the result lives only as long as the argument.
const Value& object(const Value& value) {
    if (!value.is_object()) throw DecodeError("expected an object");
    return value;
}

const Value::array_t& array(const Value& value) {
    if (!value.is_array()) throw DecodeError("expected an array");
    return value.get_ref<const Value::array_t&>();
}

std::string string(const Value& value) {
    if (!value.is_string()) throw DecodeError("expected a string");
    return value.get<std::string>();
}

bool boolean(const Value& value) {
    if (!value.is_boolean()) throw DecodeError("expected a boolean");
    return value.get<bool>();
}

// Integers are accepted too; beyond 2^53 the conversion to double may round them.
double number(const Value& value) {
    if (!value.is_number()) throw DecodeError("expected a number");
    return value.get<double>();
}

std::vector<std::uint8_t> bytes(const Value& value) {
    auto decoded = base64Decode(string(value));
    if (!decoded) throw DecodeError("invalid base64");
    return *decoded;
}

// One element that is not a string, null included, fails the whole array.
std::vector<std::string> strings(const Value& value) {
    return arrayOf(value, [](const Value& v) { return string(v); });
}

const Value& Object::at(std::string_view key) const {
    auto v = find(key);
    if (!v) throw DecodeError("missing field " + std::string(key));
    return *v;
}

const Value* Object::find(std::string_view key) const {
    auto it = value_->find(key);
    // Treats null like a missing key, which is how at() comes to reject both and the optional
    // readers to return nullopt for both.
    if (it == value_->end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<std::string> Object::optionalString(std::string_view key) const {
    // Only absence gives nullopt: a present value of the wrong type still throws, here and in the
    // optional readers below.
    if (auto v = find(key)) return json::string(*v);
    return std::nullopt;
}

std::optional<bool> Object::optionalBoolean(std::string_view key) const {
    if (auto v = find(key)) return json::boolean(*v);
    return std::nullopt;
}

std::optional<double> Object::optionalNumber(std::string_view key) const {
    if (auto v = find(key)) return json::number(*v);
    return std::nullopt;
}

std::optional<std::vector<std::string>> Object::optionalStrings(std::string_view key) const {
    if (auto v = find(key)) return json::strings(*v);
    return std::nullopt;
}

namespace {
// "_0", "_1", ...: appended, since g++ 12 at -O3 warns falsely (-Wrestrict) on "_" + to_string.
std::string payloadKey(long long index) {
    std::string key = "_";
    key += std::to_string(index);
    return key;
}
}  // namespace

const Value* Case::payload(int index) const {
    return Object(*payloads).find(payloadKey(index));
}

// With names {"a"}, {"x": 1, "a": {"_0": 5}} drops "x" and yields name "a" with a pointer to
// {"_0": 5}. If "x" were listed too, the second match would throw.
Case enumCase(const Value& value, const std::vector<std::string_view>& names) {
    const Value* found = nullptr;
    std::string name;
    // object() returns the reference it was given, so begin() and value.end() belong to the same
    // container.
    for (auto it = object(value).begin(); it != value.end(); ++it) {
        bool known = false;
        for (auto n : names) known = known || n == it.key();
        if (!known) continue;
        if (found) throw DecodeError("more than one enumeration case");
        found = &it.value();
        name = it.key();
    }
    if (!found) throw DecodeError("no enumeration case");
    if (!found->is_object()) throw DecodeError("enumeration payload is not an object");
    return Case{name, found};
}

// Insertion order keeps the payloads in index order; sorted keys would put "_10" before "_2". A
// null payload is written as null, which Case::payload() reads as missing.
Ordered caseValue(std::string_view name, std::vector<Ordered> payloads) {
    Ordered inner = Ordered::object();
    for (std::size_t i = 0; i < payloads.size(); ++i)
        inner[payloadKey(static_cast<long long>(i))] = std::move(payloads[i]);
    Ordered outer = Ordered::object();
    outer[std::string(name)] = std::move(inner);
    return outer;
}

namespace {
// The position of a character is its six-bit value, so the order must match the alphabet behind
// detail::base64Values or encoded data would not read back.
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

template <class It>
std::string encodeRange(It begin, It end) {
    std::string out;
    // The exact output length, rounded up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8
    // characters.
    out.reserve(((end - begin) + 2) / 3 * 4);
    while (end - begin >= 3) {
        // The casts matter where char is signed: a byte from 0x80 up would otherwise extend its
        // sign over the other bits. "Man" packs to 0x4D616E, split into 19, 22, 5 and 46, or
        // "TWFu".
        std::uint32_t n = (std::uint8_t(begin[0]) << 16) | (std::uint8_t(begin[1]) << 8) | std::uint8_t(begin[2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
        begin += 3;
    }
    auto rest = end - begin;
    // One byte fills two characters, its last four bits padded with zeros: "M" gives "TQ==".
    if (rest == 1) {
        std::uint32_t n = std::uint8_t(begin[0]) << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        // Two bytes fill three characters: "Ma" gives "TWE=".
        std::uint32_t n = (std::uint8_t(begin[0]) << 16) | (std::uint8_t(begin[1]) << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}
}  // namespace

std::string base64Encode(const std::vector<std::uint8_t>& data) { return encodeRange(data.begin(), data.end()); }
std::string base64Encode(std::string_view data) { return encodeRange(data.begin(), data.end()); }

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
    // A skipper that always answers 0 leaves nothing out, so the first character outside the
    // alphabet ends the decoding with nullopt.
    auto bytes = base64DecodeSkipping(text, [](std::string_view) { return std::size_t{0}; });
    if (!bytes) return std::nullopt;
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace velmor::json
