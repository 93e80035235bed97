#include "Platform/UserDefaults.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

namespace velmor {
namespace {

// Runs inside the scratch session, whose XDG config folder is a temporary one.
TEST(UserDefaults, LiveInTheXdgConfigFolderAndKeepTheirValues) {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    ASSERT_NE(config, nullptr) << "run through desktop-session";
    {
        auto defaults = userDefaults();
        EXPECT_EQ(defaults->fileName().toStdString(), std::string(config) + "/ru.tramix/VelmorConnect.ini");
        EXPECT_FALSE(defaults->value("words", false).toBool());
        defaults->setValue("words", true);
    }
    EXPECT_TRUE(std::filesystem::exists(std::string(config) + "/ru.tramix/VelmorConnect.ini"));
    EXPECT_TRUE(userDefaults()->value("words", false).toBool());
}

}  // namespace
}  // namespace velmor
