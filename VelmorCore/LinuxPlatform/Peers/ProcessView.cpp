/*
 * Holds a process by a descriptor and its open /proc folder, and reads its start time and program
 * through them. A view starts either from a number, with open() making its own process descriptor,
 * or from a caller's descriptor, with ofPidfd() finding the number in our fdinfo. Later readings
 * go through the held folder and alive() through the descriptor, so neither looks the number up
 * again. Failures come back as empty results, not exceptions.
 */
#include "LinuxPlatform/Peers/ProcessView.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <string_view>

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Support/Numbers.h"
#include "Support/Text.h"

namespace velmor {

namespace {

// The kernel's process files are a few hundred bytes.
constexpr std::size_t maxProcessFile = 64 * 1024;

// Reads relative to the open folder. A file that cannot be read in full within the limit gives
// none, so parsers never see a failed read as empty text.
std::optional<std::string> processFile(const FileDescriptor& folder, const std::string& name) {
    auto file = readSmallFileAt(folder, name, maxProcessFile);
    if (!file.read()) return std::nullopt;
    return std::move(file.content);
}

}  // namespace

std::optional<std::string> startTimeField(std::string_view stat) {
    auto close = stat.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = stat.substr(close + 1);
    constexpr int firstField = 3, wanted = 22;
    // Counts up as each token is met: in "7 (a) b) S 1 ..." the rest begins at " S", which becomes
    // field 3, and the start time is the 20th token from there.
    int field = firstField - 1;
    while (!rest.empty()) {
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        auto end = rest.find_first_of(" \n");
        auto token = rest.substr(0, end);
        // A line feed right here means the line ended before field 22.
        if (token.empty()) break;
        if (++field == wanted) {
            // The parse only checks that the token is a number; the digits are returned as they
            // stand.
            if (!numbers::parseUnsigned(token)) return std::nullopt;
            return std::string(token);
        }
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    return std::nullopt;
}

namespace {

// The "Pid:" line of a process descriptor's fdinfo.
std::optional<pid_t> pidLine(std::string_view info) {
    for (auto line : text::lines(info, text::LineBreaks::lineFeed)) {
        if (!line.starts_with("Pid:")) continue;
        line.remove_prefix(4);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        auto value = numbers::parseInteger(line);
        // The kernel writes -1 for a process already reaped and 0 for one outside our namespace,
        // so both end here. The upper bound keeps the cast from changing the value.
        if (!value || *value <= 0 || *value > std::numeric_limits<pid_t>::max()) return std::nullopt;
        return static_cast<pid_t>(*value);
    }
    return std::nullopt;
}

FileDescriptor processFolder(pid_t pid) { return openFolder(platform().procRoot + "/" + std::to_string(pid)); }

}  // namespace

// `pidfd` is the number used for signalling; `owned` holds the same descriptor when the view must
// close it, and nothing when the caller does.
ProcessView::ProcessView(pid_t pid, int pidfd, FileDescriptor owned, FileDescriptor folder)
    : pid_(pid), pidfd_(pidfd), ownedPidfd_(std::move(owned)), folder_(std::move(folder)) {}

std::optional<ProcessView> ProcessView::open(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto pidfd = openProcessDescriptor(pid);
    if (!pidfd) return std::nullopt;
    auto folder = processFolder(pid);
    if (!folder) return std::nullopt;
    // Read before the call, since arguments are initialised in no fixed order and the move could
    // empty `pidfd` first.
    int fd = pidfd.get();
    return ProcessView(pid, fd, std::move(pidfd), std::move(folder));
}

std::optional<ProcessView> ProcessView::ofPidfd(int pidfd) {
    if (pidfd < 0) return std::nullopt;
    auto table = openFolder(platform().procRoot + "/self/fdinfo");
    if (!table) return std::nullopt;
    auto info = processFile(table, std::to_string(pidfd));
    auto pid = info ? pidLine(*info) : std::nullopt;
    if (!pid) return std::nullopt;
    auto folder = processFolder(*pid);
    if (!folder) return std::nullopt;
    return ProcessView(*pid, pidfd, FileDescriptor(), std::move(folder));
}

// Signal 0 delivers nothing; it only tests whether the process can be signalled.
bool ProcessView::alive() const { return signalThrough(pidfd_, 0); }

std::optional<std::string> ProcessView::startTime() const {
    auto stat = processFile(folder_, "stat");
    if (!stat) return std::nullopt;
    return startTimeField(*stat);
}

FileDescriptor ProcessView::openProgram() const { return openForReadingAt(folder_, "exe"); }

std::optional<FileStatus> ProcessView::programStatus() const { return fileStatusAt(folder_, "exe"); }

// `pid` must be positive, as kill takes zero and negative numbers for groups of processes. Any
// error but ESRCH, such as EPERM, counts as hidden.
ProcessPresence processPresence(pid_t pid) {
    if (::kill(pid, 0) == 0) return ProcessPresence::running;
    return errno == ESRCH ? ProcessPresence::gone : ProcessPresence::hidden;
}

}  // namespace velmor
