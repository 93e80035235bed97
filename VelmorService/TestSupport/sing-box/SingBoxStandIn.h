#pragma once

// The sing-box stand-in for tests, never installed: where it is built, and a copy of it in a
// folder of the test's own with a control file that makes it misbehave (see Control.h).
//
//     TempDir dir;
//     auto engine = placeSingBox(dir.path());
//     writeSingBoxControl(dir.path(), {.failCheck = true});

#include <filesystem>
#include <string>

#include "Control.h"

namespace velmor::testing {

using SingBoxControl = standin::Control;

// The built program.
std::string singBoxStandIn();

// Copies the program into `dir` as "sing-box" (mode 0755, owned by the caller, which root tests
// need for a trusted copy) and returns its path.
std::string placeSingBox(const std::filesystem::path& dir);

// Writes the control file beside a copy in `dir` with `mode`; it is honoured only when root
// owns it and group and others cannot write it.
void writeSingBoxControl(const std::filesystem::path& dir, const SingBoxControl& control, unsigned mode = 0644);

}  // namespace velmor::testing
