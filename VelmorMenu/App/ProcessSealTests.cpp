/*
 * Seals a forked child with one environment variable planted per case, then checks there its
 * dumpable flag, that variable and the forced QML interpreter. The child's verdict reaches the
 * parent only as an exit code.
 */
#include "App/ProcessSeal.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace velmor {
namespace {

struct VariableCase {
    const char* name;
    bool kept;
};

class ApplicationSeal : public ::testing::TestWithParam<VariableCase> {};

// In a child, so that this test process stays as it was.
TEST_P(ApplicationSeal, LeavesTheProcessNonDumpableAndWithoutOutsideCode) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv(GetParam().name, "/home/someone/code", 1);
        // Codes 2 to 5 tell which check failed; _exit keeps the child from returning into
        // GoogleTest or running inherited exit handlers.
        if (!sealApplicationProcess()) ::_exit(2);
        if (::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0) ::_exit(3);
        // HOME still set gives true against kept true and passes; LD_AUDIT still set gives true
        // against false and exits with 4.
        if ((std::getenv(GetParam().name) != nullptr) != GetParam().kept) ::_exit(4);
        const char* interpreter = std::getenv("QV4_FORCE_INTERPRETER");
        ::_exit(interpreter && std::string(interpreter) == "1" ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit code to read.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// HOME shows that unrelated variables survive. Each name doubles as the test's name, so it must be
// unique.
INSTANTIATE_TEST_SUITE_P(Variables, ApplicationSeal,
                         ::testing::Values(VariableCase{"LD_PRELOAD", false}, VariableCase{"LD_LIBRARY_PATH", false},
                                           VariableCase{"LD_AUDIT", false}, VariableCase{"QT_PLUGIN_PATH", false},
                                           VariableCase{"QML2_IMPORT_PATH", false},
                                           VariableCase{"QML_IMPORT_PATH", false},
                                           VariableCase{"QTWEBENGINEPROCESS_PATH", false},
                                           VariableCase{"QTWEBENGINE_CHROMIUM_FLAGS", false},
                                           VariableCase{"GCONV_PATH", false}, VariableCase{"HOME", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmor
