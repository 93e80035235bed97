#pragma once

// The service program's command line: what it was asked to do, before anything is touched.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace velmor {

struct CommandLine {
    // Remove the kill switch and exit.
    struct DisableProtection {};
    // Put the shipped rules archive at this path into the rules store, as the installRules action
    // does, and exit.
    struct InstallRules {
        std::string archive;
    };
    // Serve the application whose program has this code hash.
    struct Serve {
        std::string requirement;
    };
    // Anything else: exit with status `usageStatus`, nothing changed.
    struct Refuse {};

    static constexpr int usageStatus = 64;

    // `arguments` without the program path; `effectiveUser` the process's effective uid.
    static std::variant<DisableProtection, InstallRules, Serve, Refuse> parse(const std::vector<std::string>& arguments,
                                                                              std::uint32_t effectiveUser);
};

}  // namespace velmor
