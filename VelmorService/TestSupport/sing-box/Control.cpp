#include "Control.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Support/Json.h"

namespace velmor::standin {

namespace {

// 600000, the bound that the error text in delay() spells out; the two must change together.
constexpr std::int64_t longestDelayMs = 10 * 60 * 1000;
constexpr std::size_t largestFile = 64 * 1024;

std::chrono::milliseconds delay(const json::Object& o, const char* key) {
    auto ms = o.integer<std::int64_t>(key);
    if (ms < 0 || ms > longestDelayMs) throw ControlError(std::string(key) + " must lie within 0..600000");
    return std::chrono::milliseconds(ms);
}

}  // namespace

std::string controlText(const Control& control) {
    json::Ordered o = json::Ordered::object();
    if (control.failCheck) o["failCheck"] = true;
    if (control.checkDelay.count()) o["checkDelayMs"] = control.checkDelay.count();
    if (control.startDelay.count()) o["startDelayMs"] = control.startDelay.count();
    // Being optional, an exit delay of 0 is still written: it means "exit at once", not "no exit".
    if (control.exitAfter) o["exitAfterMs"] = control.exitAfter->count();
    if (control.ignoreTerm) o["ignoreTerm"] = true;
    if (!control.destinations.empty()) {
        json::Ordered targets = json::Ordered::object();
        for (const auto& [from, to] : control.destinations) targets[from] = to;
        o["destinations"] = targets;
    }
    return json::write(o);
}

Control parseControl(std::string_view text) {
    try {
        auto document = json::parse(text);
        json::Object o(document);
        // A misspelt key is refused here; otherwise its setting would silently keep the default.
        for (const auto& [key, value] : document.items())
            if (key != "failCheck" && key != "checkDelayMs" && key != "startDelayMs" && key != "exitAfterMs" &&
                key != "ignoreTerm" && key != "destinations")
                throw ControlError("unknown key \"" + key + "\"");
        Control control;
        control.failCheck = o.optionalBoolean("failCheck").value_or(false);
        if (o.has("checkDelayMs")) control.checkDelay = delay(o, "checkDelayMs");
        if (o.has("startDelayMs")) control.startDelay = delay(o, "startDelayMs");
        if (o.has("exitAfterMs")) control.exitAfter = delay(o, "exitAfterMs");
        control.ignoreTerm = o.optionalBoolean("ignoreTerm").value_or(false);
        if (o.has("destinations")) {
            const auto& targets = document["destinations"];
            if (!targets.is_object()) throw ControlError("destinations must be an object");
            for (const auto& [from, to] : targets.items()) {
                if (!to.is_string()) throw ControlError("destination of \"" + from + "\" must be a text");
                auto address = to.get<std::string>();
                auto colon = address.rfind(':');
                if (from.rfind(':') == std::string::npos || colon == std::string::npos || colon == 0 ||
                    colon + 1 == address.size())
                    throw ControlError("destinations map \"host:port\" to \"address:port\"");
                control.destinations.emplace_back(from, address);
            }
        }
        return control;
    } catch (const json::DecodeError& error) {
        throw ControlError(error.what());
    }
}

Control loadControl(const std::string& path, std::string& warning) {
    warning.clear();
    // O_NOFOLLOW makes a symbolic link fail to open, and O_NONBLOCK keeps a FIFO without a writer
    // from blocking here. The later checks use this descriptor, so they describe the very file
    // that is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT) warning = path + " ignored: " + std::strerror(errno);
        return {};
    }
    struct stat info {};
    std::string text;
    bool trusted = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 &&
                   (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    if (trusted) {
        char buffer[4096];
        ssize_t n;
        // Exactly 65536 bytes still pass. A longer file stops the loop once the text exceeds that,
        // at most one buffer over, and is refused below.
        while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() <= largestFile)
            text.append(buffer, static_cast<std::size_t>(n));
        if (n < 0) {
            ::close(fd);
            throw ControlError(path + ": " + std::strerror(errno));
        }
    }
    ::close(fd);
    if (!trusted) {
        warning = path + " ignored: not a regular file owned by root that only root can write";
        return {};
    }
    if (text.size() > largestFile) throw ControlError(path + ": larger than 64 KiB");
    try {
        return parseControl(text);
    } catch (const ControlError& error) {
        throw ControlError(path + ": " + error.what());
    }
}

}  // namespace velmor::standin
