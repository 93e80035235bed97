#pragma once

// The preferences in the user's default collection of the desktop secret store (the Secret
// Service over the session bus): one item found by its service and account attributes, whose
// secret is the JSON document.

#include <optional>
#include <string>

#include "Model/PreferencesStore.h"

namespace velmor {

class SecretStore final : public PreferencesStore {
public:
    static constexpr const char* service = "ru.tramix.VelmorConnect";
    static constexpr const char* account = "local-profile-v1";
    // The item's label, as the desktop's password manager lists it.
    static constexpr const char* label = "Velmor Connect";

protected:
    std::optional<std::string> load() override;
    void store(const std::string& document) override;
};

}  // namespace velmor
