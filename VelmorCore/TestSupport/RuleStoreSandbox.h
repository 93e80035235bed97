#pragma once

#include <filesystem>

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Rules/RuleRelease.h"
#include "TestSupport/RulePackages.h"
#include "TestSupport/TempDir.h"

namespace velmor::testing {

// The rules store in a fresh temporary folder (not created), and a signing key of the test's
// trusted for releases, both for as long as it lives.
class RuleStoreSandbox {
public:
    RuleStoreSandbox();

    std::filesystem::path root() const { return temp.path() / "velmor-rules"; }

    TempDir temp;
    SigningKey key = SigningKey::generate();
    RuleRelease::TrustOverride trust{key.publicBase64()};

private:
    PlatformOverride overriding_;
};

}  // namespace velmor::testing
