/*
 * Finds the uid at the machine from one of two sources: a file, when the platform table names one,
 * or else logind's active session on seat0. The file replaces logind and does not fall back to it
 * when unusable. Nothing is cached, so each call reflects the current state.
 */
#include "LinuxPlatform/Peers/ConsoleUser.h"

#include <cstdlib>
#include <memory>
#include <string>

#include <systemd/sd-login.h>

#include "LinuxPlatform/Files/AtomicFile.h"
#include "LinuxPlatform/PlatformTable/Platform.h"
#include "LinuxPlatform/PlatformTable/PlatformFile.h"
#include "Support/Numbers.h"

namespace velmor {

namespace {

std::uint32_t fromFile(const std::string& path) {
    if (!rootOwnedFile(path)) return noConsoleUser;
    try {
        auto text = readFileIfPresent(path, 64);
        if (!text || text->size() > 64) return noConsoleUser;
        std::string_view digits(*text);
        while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' ')) digits.remove_suffix(1);
        auto value = numbers::parseUnsigned(digits);
        // A larger value would be cut by the cast: 4294967296 would turn into 0, which is root.
        // 4294967295 itself passes and means nobody.
        if (!value || *value > noConsoleUser) return noConsoleUser;
        return static_cast<std::uint32_t>(*value);
    } catch (...) {
        return noConsoleUser;
    }
}

std::uint32_t fromLogind() {
    char* session = nullptr;
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", &session, &uid) < 0 || !session) return noConsoleUser;
    // sd-login hands over allocated strings, which the holders free on each return path.
    std::unique_ptr<char, decltype(&std::free)> held(session, std::free);
    // A greeter's session is the login screen, not a user at the machine.
    char* kind = nullptr;
    if (sd_session_get_class(session, &kind) < 0 || !kind) return noConsoleUser;
    std::unique_ptr<char, decltype(&std::free)> heldKind(kind, std::free);
    if (std::string(kind) != "user" || sd_session_is_active(session) <= 0) return noConsoleUser;
    return static_cast<std::uint32_t>(uid);
}

}  // namespace

std::uint32_t consoleUser() {
    const auto& file = platform().consoleUserFile;
    if (!file.empty()) return fromFile(file);
    return fromLogind();
}

}  // namespace velmor
