#pragma once

// The control file beside the stand-in ("sing-box.control", JSON): how a test makes it misbehave,
// since the service starts it with nothing but PATH. Honoured only when it is a regular file owned
// by root that group and others cannot write; any other file is ignored with a warning.
//
//     {"failCheck": true, "checkDelayMs": 4000, "startDelayMs": 3000, "exitAfterMs": 1500,
//      "ignoreTerm": true, "destinations": {"rules.example.invalid:443": "127.0.0.1:40123"}}

#include <chrono>
#include <utility>
#include <vector>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmor::standin {

inline constexpr std::string_view controlFileName = "sing-box.control";

struct Control {
    // "check" refuses every document.
    bool failCheck = false;
    // "check" answers only after this long.
    std::chrono::milliseconds checkDelay{0};
    // "run" opens its device and listeners only after this long.
    std::chrono::milliseconds startDelay{0};
    // "run" ends by itself, with status 1, this long after it started.
    std::optional<std::chrono::milliseconds> exitAfter{};
    // "run" ignores SIGTERM; only SIGKILL ends it.
    bool ignoreTerm = false;
    // The mixed inbound reaches these targets ("host:port") at these addresses ("address:port",
    // the address numeric): hosts that only the far server could resolve.
    std::vector<std::pair<std::string, std::string>> destinations{};

    bool operator==(const Control&) const = default;
};

// The file cannot be used: damaged JSON, an unknown key or a value out of range.
struct ControlError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The JSON text of a control file; only the settings that differ from the defaults are written.
std::string controlText(const Control& control);
// Throws ControlError.
Control parseControl(std::string_view text);

// The control file at `path`: the defaults when there is none, or when it may not be trusted (then
// `warning` says why). Throws ControlError for a trusted file that cannot be used.
Control loadControl(const std::string& path, std::string& warning);

}  // namespace velmor::standin
