/*
 * Turns address text into bytes, compares leading bits and completes shortened route destinations.
 * Both prefix functions split their text with nonEmptyPieces and rely on ipBytes to judge the
 * address, so one parser decides what is valid. The byte count it returns, 4 or 16, also sets the
 * longest prefix length allowed.
 */
#include "Network/Address.h"

#include <arpa/inet.h>

#include "Support/Numbers.h"

namespace velmor {
namespace {

// Splits at every separator, dropping empty pieces.
std::vector<std::string_view> nonEmptyPieces(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // After the last piece start becomes size + 1, which ends the loop; start equal to size, as
    // after a closing separator, yields no piece.
    while (start <= text.size()) {
        auto end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) pieces.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ipBytes(std::string_view text) {
    // inet_pton reads a C string: an embedded NUL would hide whatever follows it.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    std::string owned(text);
    if (text.find(':') != std::string_view::npos) {
        std::vector<std::uint8_t> bytes(16);
        if (inet_pton(AF_INET6, owned.c_str(), bytes.data()) != 1) return std::nullopt;
        return bytes;
    }
    std::vector<std::uint8_t> bytes(4);
    if (inet_pton(AF_INET, owned.c_str(), bytes.data()) != 1) return std::nullopt;
    return bytes;
}

bool containsIP(std::string_view prefix, std::string_view address) {
    auto pieces = nonEmptyPieces(prefix, '/');
    if (pieces.size() != 2) return false;
    auto network = ipBytes(pieces[0]);
    auto host = ipBytes(address);
    if (!network || !host || network->size() != host->size()) return false;
    auto length = numbers::parseInteger(pieces[1]);
    // The range is checked before the cast to an unsigned type, where -1 would become a huge bit
    // count.
    if (!length || *length < 0 || *length > static_cast<std::int64_t>(8 * network->size())) return false;
    auto bits = static_cast<std::size_t>(*length);
    std::size_t whole = bits / 8;
    for (std::size_t i = 0; i < whole; ++i)
        if ((*network)[i] != (*host)[i]) return false;
    // Compares the bits of the partly covered byte. For /25, whole is 3, rest is 1 and the mask is
    // 0x80, so last bytes 128 and 200 match but 127 does not. A nonzero rest also means that whole
    // is still a valid index.
    if (auto rest = bits % 8) {
        auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
        if (((*network)[whole] & mask) != ((*host)[whole] & mask)) return false;
    }
    return true;
}

std::optional<std::string> routePrefix(std::string_view destination) {
    auto pieces = nonEmptyPieces(destination, '/');
    if (pieces.empty() || pieces.size() > 2) return std::nullopt;
    std::string address(pieces[0]);
    std::int64_t length = 128;
    if (address.find(':') == std::string::npos) {
        auto parts = nonEmptyPieces(pieces[0], '.').size();
        if (parts > 4) return std::nullopt;
        for (auto i = parts; i < 4; ++i) address += ".0";
        length = static_cast<std::int64_t>(8 * parts);
    }
    if (pieces.size() == 2) {
        auto given = numbers::parseInteger(pieces[1]);
        if (!given) return std::nullopt;
        length = *given;
    }
    auto bytes = ipBytes(address);
    if (!bytes || length < 0 || length > static_cast<std::int64_t>(8 * bytes->size())) return std::nullopt;
    return address + "/" + numbers::format(length);
}

}  // namespace velmor
