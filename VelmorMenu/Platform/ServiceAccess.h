#pragma once

// Why the service would turn this application away, as far as the application can tell from its
// own side. The service admits only the application of the user at the machine's screen (the
// active session on seat0, never root) that runs the program whose hash it was given; it refuses
// without saying why, so the application checks both conditions itself to name the cause.

#include <optional>
#include <string>

namespace velmor {

enum class Refusal { none, notConsoleUser, notInstalled };

// The first condition that fails: this process's user is not the console user; or the installed
// hash is readable and this process runs other code. none when both hold or cannot be told.
Refusal serviceRefusal();
// The same as if this process ran as `user` (tests).
Refusal serviceRefusal(unsigned user);

// The text the panel shows for a refusal; none for Refusal::none.
std::optional<std::string> refusalText(Refusal refusal);

}  // namespace velmor
