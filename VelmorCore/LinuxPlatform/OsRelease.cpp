/*
 * Reads the system's name from its os-release file, whose lines are shell-style assignments. The
 * file's text goes through the field lookup, which strips the quoting, and then loses its control
 * characters; a file that cannot be read ends in the same fallback as a missing field.
 */
#include "LinuxPlatform/OsRelease.h"

#include <fstream>
#include <sstream>

#include "LinuxPlatform/Platform.h"

namespace velmor {

namespace {

// Single quotes keep their content literally, so that case returns before any backslash is looked
// at. A value of one character is never taken as quoted, since its first and last quote would be
// the same one.
std::string unquoted(std::string_view value) {
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        return std::string(value.substr(1, value.size() - 2));
    bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (quoted) value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        // Inside double quotes \$ gives $, while \n keeps both its characters. A backslash at the
        // very end has nothing to escape and is kept.
        if (c == '\\' && i + 1 < value.size()) {
            // As in the shell: inside double quotes only these four are escaped, outside any is.
            char next = value[i + 1];
            if (!quoted || next == '"' || next == '\\' || next == '$' || next == '`') {
                out += next;
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

}  // namespace

// Scans to the end of the text instead of stopping at the first hit, so a later assignment of the
// same key wins, as it would in a shell. An absent key and an empty value both give an empty
// string.
std::string osReleaseField(std::string_view text, std::string_view key) {
    std::string found;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // The last line may lack a newline; emptying the text then ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty() || line.front() == '#') continue;
        auto equals = line.find('=');
        // The key must match everything before the first equals sign, so "NAME" does not match a
        // "PRETTY_NAME" line, and a value may itself contain equals signs.
        if (equals == std::string_view::npos || line.substr(0, equals) != key) continue;
        found = unquoted(line.substr(equals + 1));
    }
    return found;
}

std::string operatingSystemVersion() {
    std::ifstream in(platform().osRelease, std::ios::binary);
    std::string text;
    if (in) {
        std::ostringstream buffer;
        buffer << in.rdbuf();
        text = buffer.str();
    }
    std::string pretty;
    for (char c : osReleaseField(text, "PRETTY_NAME"))
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) pretty += c;
    return pretty.empty() ? "Linux" : pretty;
}

}  // namespace velmor
