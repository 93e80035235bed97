#pragma once

// How the service runs pfctl for PacketFilter: a fixed, minimal environment, the rule text on
// standard input, standard output and error read as one text.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Support/Failure.h"

namespace velmor {

struct PfctlRunner {
    // A hung pfctl is stopped after this and counts as a failed run.
    std::chrono::milliseconds deadline{30000};

    // Runs the platform's pfctl with exactly LC_ALL=C and PATH=/sbin:/usr/sbin:/bin:/usr/bin.
    // Returns the combined output (invalid UTF-8 repaired) on status 0; any other end throws
    // pfctlFailure(arguments). Launch and input-writing errors are thrown as std::system_error.
    std::string operator()(const std::vector<std::string>& arguments, const std::optional<std::string>& input) const;
};

// The failure a failed pfctl run stands for, by what it was asked to do.
Failure pfctlFailure(const std::vector<std::string>& arguments);

}  // namespace velmor
