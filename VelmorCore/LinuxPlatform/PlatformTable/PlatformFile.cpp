/*
 * Builds a platform table by laying the members of a JSON file over a base table. The path can
 * come from the environment; platformFromFile checks the file's owner and mode before it reads the
 * content, then looks each member's name up in two tables of member pointers and writes through
 * the pointer it finds. Refusals on this path surface as std::runtime_error, so a caller gets a
 * complete table or none.
 */
#include "LinuxPlatform/PlatformTable/PlatformFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <stdexcept>

#include "LinuxPlatform/Files/AtomicFile.h"
#include "Support/Json.h"

namespace velmor {

namespace {

constexpr std::size_t maxFileBytes = 64 * 1024;

using TextField = std::string Platform::*;
using ListField = std::vector<std::string> Platform::*;

// Maps a member's name in the file to the text field it replaces. A name missing from both tables
// is refused as unknown, so a new field of Platform must be listed before a file can replace it.
const std::map<std::string, TextField>& textFields() {
    static const std::map<std::string, TextField> fields = {
        {"netstat", &Platform::netstat},
        {"route", &Platform::route},
        {"arp", &Platform::arp},
        {"sysctl", &Platform::sysctl},
        {"pfctl", &Platform::pfctl},
        {"env", &Platform::env},
        {"ps", &Platform::ps},
        {"curl", &Platform::curl},
        {"dig", &Platform::dig},
        {"lsof", &Platform::lsof},
        {"nft", &Platform::nft},
        {"ip", &Platform::ip},
        {"probeHost", &Platform::probeHost},
        {"publicResolver", &Platform::publicResolver},
        {"protectionRecord", &Platform::protectionRecord},
        {"pfToken", &Platform::pfToken},
        {"pfctlState", &Platform::pfctlState},
        {"helperToolsDir", &Platform::helperToolsDir},
        {"rulesStore", &Platform::rulesStore},
        {"serviceSocketDir", &Platform::serviceSocketDir},
        {"serviceSocket", &Platform::serviceSocket},
        {"serviceLock", &Platform::serviceLock},
        {"consoleUserFile", &Platform::consoleUserFile},
        {"resolvedRuntimeDir", &Platform::resolvedRuntimeDir},
        {"busctl", &Platform::busctl},
        {"dynamicStoreFixture", &Platform::dynamicStoreFixture},
        {"corporateDnsJournal", &Platform::corporateDnsJournal},
        {"corporateDnsSession", &Platform::corporateDnsSession},
        {"procRoot", &Platform::procRoot},
        {"resolvConf", &Platform::resolvConf},
        {"osRelease", &Platform::osRelease},
        {"netnsDir", &Platform::netnsDir},
        {"ownTunnelPrefix", &Platform::ownTunnelPrefix},
        {"ownTunnelName", &Platform::ownTunnelName},
    };
    return fields;
}

// Lists need a table of their own because a pointer to a vector member has a different type from a
// pointer to a string member.
const std::map<std::string, ListField>& listFields() {
    static const std::map<std::string, ListField> fields = {
        {"physicalInterfaces", &Platform::physicalInterfaces},
        {"foreignTunnelInterfaces", &Platform::foreignTunnelInterfaces},
        {"tunnelDeviceInterfaces", &Platform::tunnelDeviceInterfaces},
    };
    return fields;
}

}  // namespace

bool rootOwnedFile(const std::string& path) {
    struct stat info {};
    // lstat describes a link itself and not its target, so a link fails the regular-file test
    // below even when it points at a root-owned file.
    if (path.empty() || ::lstat(path.c_str(), &info) != 0) return false;
    return S_ISREG(info.st_mode) && info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The base arrives by value and is changed in place, so an exception halfway through the members
// leaves the caller's own table as it was.
Platform platformFromFile(const std::string& path, Platform base) {
    if (!rootOwnedFile(path)) throw std::runtime_error("platform file not honoured: " + path);
    std::optional<std::string> text;
    try {
        text = readFileIfPresent(path, maxFileBytes);
    } catch (const std::exception& error) {
        throw std::runtime_error("platform file unreadable: " + std::string(error.what()));
    }
    if (!text || text->size() > maxFileBytes) throw std::runtime_error("platform file missing or too large: " + path);
    try {
        auto document = json::parse(*text);
        for (const auto& [key, value] : json::object(document).items()) {
            if (auto text = textFields().find(key); text != textFields().end()) {
                base.*(text->second) = json::string(value);
            } else if (auto list = listFields().find(key); list != listFields().end()) {
                base.*(list->second) = json::strings(value);
            } else {
                // This is a plain runtime_error, so the DecodeError handler below lets it through
                // with its own message.
                throw std::runtime_error("unknown platform field: " + key);
            }
        }
    } catch (const json::DecodeError& error) {
        throw std::runtime_error("platform file malformed: " + std::string(error.what()));
    }
    return base;
}

std::optional<std::string> platformFileFromEnvironment() {
    const char* value = std::getenv(platformFileVariable);
    // A variable set to nothing counts as unset, so the caller is not sent to an empty path.
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

}  // namespace velmor
