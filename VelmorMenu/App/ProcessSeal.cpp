#include "App/ProcessSeal.h"

#include <sys/prctl.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace velmor {

namespace {

// Paths Qt and the web engine load plugins, QML modules, helper programs or flags from.
constexpr const char* codeVariables[] = {
    "QT_PLUGIN_PATH",           "QT_QPA_PLATFORM_PLUGIN_PATH", "QML_IMPORT_PATH",
    "QML2_IMPORT_PATH",         "QTWEBENGINEPROCESS_PATH",     "QTWEBENGINE_CHROMIUM_FLAGS",
    "QTWEBENGINE_RESOURCES_PATH", "QTWEBENGINE_LOCALES_PATH",  "GCONV_PATH",
};

}  // namespace

bool sealApplicationProcess() {
    bool sealed = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
    std::vector<std::string> loader;
    for (char** entry = environ; entry && *entry; ++entry)
        if (std::strncmp(*entry, "LD_", 3) == 0) loader.emplace_back(*entry, std::strcspn(*entry, "="));
    for (const auto& name : loader) ::unsetenv(name.c_str());
    for (const char* name : codeVariables) ::unsetenv(name);
    // The QML engine's compiler would put code into anonymous memory, which the service cannot
    // tell from code planted there.
    ::setenv("QV4_FORCE_INTERPRETER", "1", 1);
    return sealed;
}

}  // namespace velmor
