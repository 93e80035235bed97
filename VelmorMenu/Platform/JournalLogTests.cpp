/*
 * Checks the journal fields of a log line as plain strings, without sending anything to the
 * journal.
 */
#include "Platform/JournalLog.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

TEST(JournalLog, CarriesTheSubsystemAndCategoryAsFields) {
    EXPECT_EQ(JournalLog::fields(ApplicationLog::Level::notice, "Launch: servers=2 selected=true connect=false"),
              (std::vector<std::string>{"MESSAGE=Launch: servers=2 selected=true connect=false", "PRIORITY=5",
                                        "SUBSYSTEM=ru.tramix.VelmorConnect", "CATEGORY=connection",
                                        "SYSLOG_IDENTIFIER=velmor-connect"}));
    // Index 1 is PRIORITY, so the order of the fields matters here; LOG_ERR is 3, LOG_NOTICE 5.
    EXPECT_EQ(JournalLog::fields(ApplicationLog::Level::error, "Service unavailable")[1], "PRIORITY=3");
}

}  // namespace
}  // namespace velmor
