#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Support/Json.h"

namespace velmor {

// The one error enumeration of the system. Operations throw the case itself; its message is the
// text shown to the user and the text that crosses the service boundary.
enum class Failure {
    invalid,
    expired,
    fetch,
    busy,
    service,
    path,
    localNetwork,
    rules,
    filterLayout,
    filterBusy,
    filterRead,
    filterRules,
    filterEnable,
    filterVerify,
    filterRemove,
    filterStore,
    filterNetwork,
    filterConflict,
    protection,
    engine,
    verify,
    keychain,
    conflict,  // the last case: failureCount counts up to it
};

inline constexpr int failureCount = static_cast<int>(Failure::conflict) + 1;

// The message of the case, byte for byte.
const std::string& message(Failure failure);

// The case whose message equals the text exactly; none for any other text.
std::optional<Failure> failureFromMessage(std::string_view text);

// JSON form: a single string holding the message.
json::Value toJson(Failure failure);
// Throws json::DecodeError for a non-string or a text that names no case.
Failure failureFromJson(const json::Value& value);

}  // namespace velmor
