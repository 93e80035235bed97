#pragma once

// Outside programs run through here: never a shell, no PATH lookup. A child is started the way
// vfork starts one (sharing our memory until its exec, which we wait for), by one clone3 call
// that also clears its signal handlers and makes its pidfd; where the kernel refuses that call,
// posix_spawn does the same job. Children start with an empty signal mask, SIGPIPE at its
// default, and only descriptors 0-2 (every descriptor of ours is close-on-exec, and the child
// closes everything from 3 up before exec). A child is signalled and waited for through a
// pidfd, so a recycled pid is never hit.
//
// The one-shot runners carry an overall deadline, 30 s unless the caller gives another:
// generous for any tool that ends by itself, and a hung tool cannot block its caller forever.
// Past the deadline the child is stopped (terminate, 2 s, kill, 1 s), so a call returns
// within its deadline plus about 3 s.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Process/FileDescriptor.h"

namespace velmor {

// Where one standard stream of a child comes from.
struct ChildStream {
    enum class Kind { inherit, nullDevice, descriptor };
    Kind kind = Kind::inherit;
    int fd = -1;  // the caller's descriptor; the caller keeps it and may close it after launch

    static ChildStream inherit() { return {}; }
    static ChildStream nullDevice() { return {Kind::nullDevice, -1}; }
    static ChildStream descriptor(int fd) { return {Kind::descriptor, fd}; }
};

// Everything about a child the caller decides; the runner changes none of it.
struct ChildLaunch {
    std::string executable{};  // absolute path; also the child's argv[0]
    std::vector<std::string> arguments{};
    // "NAME=value" entries, exactly; absent inherits the caller's environment.
    std::optional<std::vector<std::string>> environment{};
    // Absent inherits the caller's working directory.
    std::optional<std::string> workingDirectory{};
    ChildStream input{};
    ChildStream output{};
    ChildStream error{};
};

// How a child ended.
struct Termination {
    enum class Reason { exit, uncaughtSignal };
    Reason reason = Reason::exit;
    int status = 0;  // the exit status, or the number of the signal that ended it

    bool succeeded() const { return reason == Reason::exit && status == 0; }
    bool operator==(const Termination&) const = default;
};

// One launched process. Not shared between threads: one owner calls it at a time.
class ChildProcess {
public:
    // Launches at once; a launch error (missing executable, bad working directory, a
    // descriptor that cannot be passed) is thrown as std::system_error and no child exists.
    explicit ChildProcess(const ChildLaunch& launch);
    // Does not stop the process. One still running is reaped in the background when it ends.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Whether the process has ended, waiting at most `within`. The end is reaped here.
    bool finished(std::chrono::milliseconds within);
    bool running() { return !finished(std::chrono::milliseconds(0)); }

    // SIGTERM, up to 2 s, SIGKILL, up to 1 s; whether the process is gone. An ended process
    // gets no signal.
    bool stop();

    // How the process ended, once finished() has seen the end; absent before, and also when
    // someone else in this process reaped it first.
    std::optional<Termination> termination() const { return termination_; }

private:
    bool reap(bool block);
    void signal(int number);

    pid_t pid_ = -1;
    FileDescriptor pidfd_;
    bool ended_ = false;
    std::optional<Termination> termination_;
};

struct CommandLimits {
    std::chrono::milliseconds deadline{30000};
    // Output longer than this fails the command.
    std::optional<std::size_t> maxBytes{};
};

// Runs the executable at the absolute path with the caller's environment, working directory
// and standard input, standard error to the null device, and returns its standard output as
// UTF-8 with invalid sequences repaired. "" on any failure: launch error, non-zero status,
// no exit within 1 s after the output closed, the deadline or the byte cap passed. Never throws.
[[nodiscard]] std::string commandOutput(const std::string& path, const std::vector<std::string>& arguments,
                          CommandLimits limits = {});

struct ToolRequest {
    std::string path{};
    std::vector<std::string> arguments{};
    // Written to standard input, which is then closed; absent closes it at once.
    std::optional<std::string> input{};
    // "NAME=value" entries: the child's whole environment.
    std::vector<std::string> environment{};
    std::chrono::milliseconds deadline{30000};
    // Output beyond this is not collected: the tool is stopped and the run fails.
    std::size_t maxOutput = 16u << 20;
};

struct ToolResult {
    // Absent only when the tool would not end even after the kill.
    std::optional<Termination> termination{};
    // The tool ran past the deadline and was stopped.
    bool timedOut = false;
    // The tool wrote more than the request's maxOutput and was stopped; `output` holds that much.
    bool outputTooLarge = false;
    // Standard output and standard error, interleaved as written.
    std::string output{};

    bool succeeded() const { return !timedOut && !outputTooLarge && termination && termination->succeeded(); }
};

// Runs a tool with standard output and error on one pipe, feeding the input while reading the
// output so neither pipe can fill up and stall. Launch and input-writing errors (a tool that
// exits without reading its input among them) are thrown as std::system_error, after the
// child has been stopped.
[[nodiscard]] ToolResult runTool(const ToolRequest& request);

// A child whose standard input is a pipe of ours, fed and then closed.
struct FedChild {
    std::unique_ptr<ChildProcess> process;
    // The child took the whole input and the pipe closed cleanly; otherwise the caller decides
    // what becomes of the child, which may still run.
    bool fed = false;
};

// Launches with standard input replaced by a pipe and writes `input` into it within `deadline`
// (a child that stops reading cannot hold the caller longer). Launch errors are thrown as
// std::system_error and no child exists.
FedChild launchFed(ChildLaunch launch, std::string_view input, std::chrono::milliseconds deadline);

}  // namespace velmor
