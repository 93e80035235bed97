#pragma once

// The user defaults (the display flag "words"): an INI file in the user's XDG config folder,
// $XDG_CONFIG_HOME/ru.tramix/VelmorConnect.ini (~/.config when the variable is not set).

#include <memory>

#include <QSettings>

namespace velmor {

std::unique_ptr<QSettings> userDefaults();

}  // namespace velmor
