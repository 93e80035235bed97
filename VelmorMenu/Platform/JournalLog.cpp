/*
 * Turns one log line into KEY=value strings and hands them to the journal as a single entry.
 * Building is kept apart from sending, so the fields can be compared without a running journal.
 */
#include "Platform/JournalLog.h"

#include <syslog.h>
#include <sys/uio.h>

#include <systemd/sd-journal.h>

namespace velmor {

std::vector<std::string> JournalLog::fields(Level level, const std::string& line) {
    return {
        "MESSAGE=" + line,
        "PRIORITY=" + std::to_string(level == Level::error ? LOG_ERR : LOG_NOTICE),
        std::string("SUBSYSTEM=") + subsystem,
        std::string("CATEGORY=") + category,
        "SYSLOG_IDENTIFIER=velmor-connect",
    };
}

void JournalLog::write(Level level, const std::string& line) {
    auto entries = fields(level, line);
    std::vector<iovec> vector;
    // Each iovec points into a string of entries, which must stay alive and unchanged until the
    // send returns.
    for (auto& entry : entries) vector.push_back({entry.data(), entry.size()});
    // A journal that cannot be reached loses the line; the application goes on.
    (void)sd_journal_sendv(vector.data(), static_cast<int>(vector.size()));
}

}  // namespace velmor
