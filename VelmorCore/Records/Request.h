#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Records/Action.h"
#include "Support/Json.h"

namespace velmor {

// One call from the application to the service: a command and the snapshot revision it is based on.
struct Request {
    Action action;
    std::uint64_t revision;

    // Whole message, checked before parsing: 16 MiB of archive as base64 plus 8 KiB.
    static constexpr std::size_t maxMessage = 22'377'813;
    // Message of every action that carries no rule release.
    static constexpr std::size_t maxCommandMessage = 131'072;
    static constexpr std::size_t maxEnvelope = 4'096;
    static constexpr std::size_t maxArchive = 16'777'216;
    // The one length an installRules archive may have: the shipped archive's, as the build made it.
    static std::size_t installArchiveSize();

    json::Ordered toJson() const;
    // Throws json::DecodeError; both keys are required.
    static Request fromJson(const json::Value& value);

    // The application's form of the message: compact, slashes unescaped.
    std::string encode() const;

    // The service's guarded reader of an incoming message: none for a message that is too large,
    // does not decode, or carries a payload outside its limits.
    [[nodiscard]] static std::optional<Request> decode(std::string_view message);
};

}  // namespace velmor
