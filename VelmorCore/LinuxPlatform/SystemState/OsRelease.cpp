#include "LinuxPlatform/SystemState/OsRelease.h"

#include "LinuxPlatform/Files/Files.h"
#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Support/Text.h"

namespace velmor {

namespace {

std::string unquoted(std::string_view value) {
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        return std::string(value.substr(1, value.size() - 2));
    bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
    if (quoted) value = value.substr(1, value.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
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

std::string osReleaseField(std::string_view content, std::string_view key) {
    std::string found;
    for (auto line : text::lines(content, text::LineBreaks::lineFeed)) {
        // A CR before the LF (a file written elsewhere) is trailing white space to the value.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        line = text::trimBlanks(line);
        if (line.empty() || line.front() == '#') continue;
        auto equals = line.find('=');
        if (equals == std::string_view::npos || line.substr(0, equals) != key) continue;
        found = unquoted(line.substr(equals + 1));
    }
    return found;
}

std::string operatingSystemVersion() {
    // os-release is a link into /usr/lib by design; far larger than any such file, it is no such
    // file and counts as missing.
    auto file = readSmallFile(platform().osRelease, 64 * 1024, Links::follow);
    std::string pretty;
    for (char c : osReleaseField(file.read() ? file.content : std::string(), "PRETTY_NAME"))
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) pretty += c;
    return pretty.empty() ? "Linux" : pretty;
}

}  // namespace velmor
