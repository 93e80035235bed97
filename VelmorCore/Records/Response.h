#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Support/Failure.h"
#include "Records/Snapshot.h"
#include "Support/Json.h"

namespace velmor {

// The service's answer to one request: the state after it, and its failure if any.
struct Response {
    Snapshot state;
    std::optional<Failure> error;

    json::Ordered toJson() const;
    // Throws json::DecodeError, also for an error text that is no failure message.
    static Response fromJson(const json::Value& value);

    // The service's form of the reply: compact, slashes escaped. Throws json::EncodeError when a
    // text is not valid UTF-8; the service then replies empty.
    std::string encode() const;

    // None for a reply that does not decode (an empty reply among them): the service is unreachable.
    static std::optional<Response> decode(std::string_view reply);
};

}  // namespace velmor
