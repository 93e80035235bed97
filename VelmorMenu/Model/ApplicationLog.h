#pragma once

// The application's log of its connection to the service. Lines carry states and counts only,
// never a link, a server's credentials or a key.

#include <string>

namespace velmor {

class ApplicationLog {
public:
    enum class Level { notice, error };

    static constexpr const char* subsystem = "ru.tramix.VelmorConnect";
    static constexpr const char* category = "connection";

    virtual ~ApplicationLog() = default;
    virtual void write(Level level, const std::string& line) = 0;
};

}  // namespace velmor
