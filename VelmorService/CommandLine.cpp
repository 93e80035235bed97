/*
 * Refuses a caller that is not root first, then tries each accepted form, and refuses whatever
 * fits none.
 */
#include "CommandLine.h"

#include "Records/ServiceIdentity.h"

namespace velmor {

std::variant<CommandLine::DisableProtection, CommandLine::InstallRules, CommandLine::Serve, CommandLine::Refuse>
CommandLine::parse(const std::vector<std::string>& arguments, std::uint32_t effectiveUser) {
    if (effectiveUser != 0) return Refuse{};
    // Must come before the size check below, which refuses every line of two arguments.
    if (arguments.size() == 2 && arguments[0] == "--install-rules" && !arguments[1].empty())
        return InstallRules{arguments[1]};
    if (arguments.size() != 1) return Refuse{};
    if (arguments[0] == "--disable-protection") return DisableProtection{};
    if (auto requirement = signatureRequirement(arguments[0])) return Serve{*requirement};
    return Refuse{};
}

}  // namespace velmor
