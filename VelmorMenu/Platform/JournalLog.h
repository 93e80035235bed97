#pragma once

// The application's log in the systemd journal, the subsystem and category as fields of their own.

#include <string>
#include <vector>

#include "Model/ApplicationLog.h"

namespace velmor {

class JournalLog final : public ApplicationLog {
public:
    void write(Level level, const std::string& line) override;

    // The journal fields of one line: MESSAGE, PRIORITY, SUBSYSTEM, CATEGORY, SYSLOG_IDENTIFIER.
    static std::vector<std::string> fields(Level level, const std::string& line);
};

}  // namespace velmor
