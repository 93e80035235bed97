#pragma once

// The preferences in the user's default collection of the desktop secret store (the Secret
// Service over the session bus): one item found by its service and account attributes, whose
// secret is the JSON document. A document that no longer decodes is kept aside, before the next
// save replaces it, in an item of its own under the account `asideAccount`.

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
    static constexpr const char* asideAccount = "local-profile-v1.unreadable";
    static constexpr const char* asideLabel = "Velmor Connect: прежние настройки";

protected:
    std::optional<std::string> load() override;
    void store(const std::string& document) override;
    void keepAside(const std::string& document) override;
};

}  // namespace velmor
