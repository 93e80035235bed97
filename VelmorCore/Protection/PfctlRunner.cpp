/*
 * Runs pfctl as a child process for PacketFilter and turns any unsuccessful end into the failure
 * that matches its arguments.
 */
#include "Protection/PfctlRunner.h"

#include <algorithm>

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Process/ChildProcess.h"
#include "Support/Unicode.h"

namespace velmor {

Failure pfctlFailure(const std::vector<std::string>& arguments) {
    auto has = [&](const char* flag) { return std::find(arguments.begin(), arguments.end(), flag) != arguments.end(); };
    // Flags are compared as whole arguments, so -sr and -s need separate tests. Dry runs and loads
    // match none of the flags and fall through to filterRules.
    if (has("-sr") || has("-s")) return Failure::filterRead;
    if (has("-E")) return Failure::filterEnable;
    if (has("-X") || has("-F")) return Failure::filterRemove;
    return Failure::filterRules;
}

std::string PfctlRunner::operator()(const std::vector<std::string>& arguments,
                                    const std::optional<std::string>& input) const {
    ToolRequest request;
    request.path = platform().pfctl;
    request.arguments = arguments;
    request.input = input;
    request.environment = {"LC_ALL=C", "PATH=/sbin:/usr/sbin:/bin:/usr/bin"};
    request.deadline = deadline;
    auto result = runTool(request);
    // The output of a failed run is dropped here; the caller learns only the kind of failure.
    if (!result.succeeded()) throw pfctlFailure(arguments);
    return unicode::repairUtf8(result.output);
}

}  // namespace velmor
