/*
 * Opens the user's INI settings; the caller owns the returned object.
 */
#include "Platform/UserDefaults.h"

namespace velmor {

std::unique_ptr<QSettings> userDefaults() {
    return std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope, "ru.tramix", "VelmorConnect");
}

}  // namespace velmor
