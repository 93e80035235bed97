#pragma once

#include <optional>

#include "Support/Failure.h"

namespace velmor::testing {

// The failure the call throws; none when it returns.
template <class Call>
std::optional<Failure> failureOf(Call&& call) {
    try {
        call();
    } catch (Failure f) {
        return f;
    }
    return std::nullopt;
}

}  // namespace velmor::testing
