#pragma once

// What the application's command line asks for. Only whole arguments count: "--connect=1" is
// not "--connect".

#include <QStringList>

namespace velmor {

struct LaunchOptions {
    bool connect = false;      // "--connect": connect the selected server once started
    bool updateRules = false;  // "--update-rules"

    // With both, the first rule check after the tunnel is up downloads a newer release unasked.
    bool downloadOnConnect() const { return connect && updateRules; }

    static LaunchOptions parse(const QStringList& arguments);
};

}  // namespace velmor
