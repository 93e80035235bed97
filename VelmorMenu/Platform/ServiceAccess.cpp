#include "Platform/ServiceAccess.h"

#include <unistd.h>

#include <mutex>
#include <string_view>

#include "LinuxPlatform/Files/AtomicFile.h"
#include "LinuxPlatform/Peers/ConsoleUser.h"
#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Records/ServiceIdentity.h"

namespace velmor {

namespace {

// The requirement of the hash in the installer's file; none unless the file holds exactly one
// well-formed assignment.
std::optional<std::string> installedRequirement() {
    try {
        auto text = readFileIfPresent(platform().clientHashFile, 256);
        if (!text) return std::nullopt;
        std::string_view line(*text);
        constexpr std::string_view key = "VELMOR_CLIENT_HASH=";
        if (!line.starts_with(key)) return std::nullopt;
        line.remove_prefix(key.size());
        if (line.ends_with('\n')) line.remove_suffix(1);
        return signatureRequirement(line);
    } catch (...) {
        return std::nullopt;
    }
}

// Whether this process runs the code with that hash, by the service's own check of a peer. The
// program a process runs cannot change under it, so each hash is checked once.
bool runsInstalledCode(const std::string& requirement) {
    static std::mutex mutex;
    static std::optional<std::pair<std::string, bool>> last;
    std::lock_guard lock(mutex);
    if (!last || last->first != requirement) last = {requirement, peerSatisfies(::getpid(), requirement)};
    return last->second;
}

}  // namespace

Refusal serviceRefusal() { return serviceRefusal(::getuid()); }

Refusal serviceRefusal(unsigned user) {
    if (user == 0 || user != consoleUser()) return Refusal::notConsoleUser;
    if (auto requirement = installedRequirement(); requirement && !runsInstalledCode(*requirement))
        return Refusal::notInstalled;
    return Refusal::none;
}

std::optional<std::string> refusalText(Refusal refusal) {
    switch (refusal) {
        case Refusal::none: return std::nullopt;
        case Refusal::notConsoleUser:
            return "Служба Velmor отвечает только активному сеансу на экране компьютера. Запустите Velmor в нём.";
        case Refusal::notInstalled:
            return "Служба Velmor не принимает эту сборку: она отличается от установленной. "
                   "Запустите установленное приложение.";
    }
    return std::nullopt;
}

}  // namespace velmor
