#include "Process/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include "Process/FileDescriptor.h"
#include "Support/Unicode.h"

extern char** environ;

namespace velmor {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* nullDevicePath = "/dev/null";


[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

Pipe makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail(errno, "pipe");
    return {FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

void setNonBlocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail(errno, "fcntl");
}

struct FileActions {
    posix_spawn_file_actions_t value;
    FileActions() {
        if (int e = posix_spawn_file_actions_init(&value)) fail(e, "posix_spawn_file_actions_init");
    }
    ~FileActions() { posix_spawn_file_actions_destroy(&value); }
};

struct Attributes {
    posix_spawnattr_t value;
    Attributes() {
        if (int e = posix_spawnattr_init(&value)) fail(e, "posix_spawnattr_init");
    }
    ~Attributes() { posix_spawnattr_destroy(&value); }
};

std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> result;
    result.reserve(texts.size() + 1);
    for (const auto& text : texts) result.push_back(const_cast<char*>(text.c_str()));
    result.push_back(nullptr);
    return result;
}

// now + interval, held at the clock's end instead of overflowing for huge intervals.
Clock::time_point after(milliseconds interval) {
    auto now = Clock::now();
    if (interval <= milliseconds::zero()) return now;
    if (interval >= std::chrono::floor<milliseconds>(Clock::time_point::max() - now)) return Clock::time_point::max();
    return now + interval;
}

timespec until(Clock::time_point deadline) {
    auto left = std::max(Clock::duration::zero(), deadline - Clock::now());
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
    return {static_cast<time_t>(seconds.count()), static_cast<long>(nanos.count())};
}

milliseconds remaining(Clock::time_point deadline) {
    return std::max(milliseconds(0),
                    std::chrono::ceil<milliseconds>(deadline - Clock::now()));
}

// Writing to a pipe whose reader has gone raises SIGPIPE; keep it off this thread while we
// write, and swallow the one our write caused.
class SigpipeHeld {
public:
    SigpipeHeld() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        if (int e = pthread_sigmask(SIG_BLOCK, &pipe_, &saved_)) fail(e, "pthread_sigmask");
        sigset_t pending;
        sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    }
    ~SigpipeHeld() {
        if (!wasPending_) {
            timespec zero{};
            while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
            }
        }
        // The mask saved by the constructor's call is valid, so restoring it cannot fail: the only
        // error is an invalid `how`. A destructor could not report one anyway.
        [[maybe_unused]] int restored = pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    sigset_t pipe_;
    sigset_t saved_;
    bool wasPending_ = false;
};

// posix_spawn with the streams of the launch, an empty signal mask and SIGPIPE at its default.
pid_t spawnChild(const ChildLaunch& launch, const ChildStream* const streams[3], const int sources[3], char* const argv[],
                 char* const environment[]) {
    FileActions actions;
    Attributes attributes;

    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (int e = posix_spawnattr_setsigmask(&attributes.value, &none)) fail(e, "posix_spawnattr_setsigmask");
    if (int e = posix_spawnattr_setsigdefault(&attributes.value, &defaults)) fail(e, "posix_spawnattr_setsigdefault");
    if (int e = posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF))
        fail(e, "posix_spawnattr_setflags");

    for (int target = 0; target < 3; ++target) {
        int e = 0;
        switch (streams[target]->kind) {
        case ChildStream::Kind::inherit:
            break;
        case ChildStream::Kind::nullDevice:
            e = posix_spawn_file_actions_addopen(&actions.value, target, nullDevicePath,
                                                 target == 0 ? O_RDONLY : O_WRONLY, 0);
            break;
        case ChildStream::Kind::descriptor:
            e = posix_spawn_file_actions_adddup2(&actions.value, sources[target], target);
            break;
        }
        if (e) fail(e, "posix_spawn_file_actions");
    }
    if (launch.workingDirectory) {
        if (int e = posix_spawn_file_actions_addchdir_np(&actions.value, launch.workingDirectory->c_str()))
            fail(e, "posix_spawn_file_actions_addchdir_np");
    }
    // Descriptors someone opened without close-on-exec stay out of the child too.
    if (int e = posix_spawn_file_actions_addclosefrom_np(&actions.value, 3))
        fail(e, "posix_spawn_file_actions_addclosefrom_np");

    pid_t pid = -1;
    if (int e = posix_spawn(&pid, launch.executable.c_str(), &actions.value, &attributes.value, argv, environment))
        fail(e, "cannot launch " + launch.executable);
    return pid;
}

// The same set-up by fork and exec, with the parent-death signal, which posix_spawn cannot set.
// Between fork and exec the child makes only async-signal-safe calls; an error before or at exec
// comes back through a close-on-exec pipe, as posix_spawn reports it.
pid_t forkChild(const ChildLaunch& launch, const ChildStream* const streams[3], const int sources[3], char* const argv[],
                char* const environment[]) {
    Pipe report = makePipe();
    const char* directory = launch.workingDirectory ? launch.workingDirectory->c_str() : nullptr;
    const char* path = launch.executable.c_str();
    const pid_t launcher = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) fail(errno, "cannot launch " + launch.executable);
    if (pid == 0) {
        int writer = report.write.get();
        auto abandon = [writer](int error) {
            (void)!::write(writer, &error, sizeof error);
            ::_exit(127);
        };
        // An exec with real and effective ids apart is a secure one, which clears the signal
        // again: the child takes its effective user and group (what it runs as anyway) as its
        // real and saved ones too.
        if (::getegid() != ::getgid() && ::syscall(SYS_setresgid, ::getegid(), ::getegid(), ::getegid()) != 0)
            abandon(errno);
        if (::geteuid() != ::getuid() && ::syscall(SYS_setresuid, ::geteuid(), ::geteuid(), ::geteuid()) != 0)
            abandon(errno);
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) abandon(errno);
        // The launcher died before the line above: no signal would ever come.
        if (::getppid() != launcher) abandon(ESRCH);
        for (int target = 0; target < 3; ++target) {
            int from = sources[target];
            if (streams[target]->kind == ChildStream::Kind::nullDevice) {
                from = ::open(nullDevicePath, (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
                if (from < 0) abandon(errno);
            }
            if (from < 0) continue;
            if (from == target) {
                if (::fcntl(from, F_SETFD, 0) != 0) abandon(errno);
            } else if (::dup2(from, target) < 0) {
                abandon(errno);
            }
        }
        if (directory && ::chdir(directory) != 0) abandon(errno);
        // Everything from 3 up but the report pipe, which exec closes.
        bool closed = writer == 3 || ::close_range(3, static_cast<unsigned>(writer - 1), 0) == 0;
        closed = ::close_range(static_cast<unsigned>(writer + 1), ~0U, 0) == 0 && closed;
        if (!closed)
            for (int fd = 3; fd < 65536; ++fd)
                if (fd != writer) ::close(fd);
        struct sigaction standard {};
        standard.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &standard, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::execve(path, argv, environment);
        abandon(errno);
    }
    report.write.reset();
    int error = 0;
    ssize_t n;
    while ((n = ::read(report.read.get(), &error, sizeof error)) < 0 && errno == EINTR) {
    }
    if (n > 0) {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        fail(error, "cannot launch " + launch.executable);
    }
    return pid;
}

}  // namespace

ChildProcess::ChildProcess(const ChildLaunch& launch) {
    // A C string would silently cut such a text short; refuse it instead.
    auto cut = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    bool refused = cut(launch.executable) || (launch.workingDirectory && cut(*launch.workingDirectory));
    for (const auto& argument : launch.arguments) refused = refused || cut(argument);
    if (launch.environment)
        for (const auto& entry : *launch.environment) refused = refused || cut(entry);
    if (refused) fail(EINVAL, "NUL byte in the launch of " + launch.executable.substr(0, launch.executable.find('\0')));

    // Caller descriptors go through private copies above 2, so one stream's target can never
    // overwrite another stream's source (stdout given as fd 0, say).
    std::vector<FileDescriptor> copies;
    int sources[3] = {-1, -1, -1};  // the copy each stream is taken from; -1 with nullDevice
    const ChildStream* streams[3] = {&launch.input, &launch.output, &launch.error};
    for (int target = 0; target < 3; ++target) {
        if (streams[target]->kind != ChildStream::Kind::descriptor) continue;
        int copy = ::fcntl(streams[target]->fd, F_DUPFD_CLOEXEC, 3);
        if (copy < 0) fail(errno, "cannot pass descriptor " + std::to_string(streams[target]->fd));
        copies.emplace_back(copy);
        sources[target] = copy;
    }

    std::vector<std::string> argvTexts;
    argvTexts.reserve(launch.arguments.size() + 1);
    argvTexts.push_back(launch.executable);
    argvTexts.insert(argvTexts.end(), launch.arguments.begin(), launch.arguments.end());
    auto argv = pointers(argvTexts);
    std::vector<char*> envp;
    if (launch.environment) envp = pointers(*launch.environment);
    char* const* environment = launch.environment ? envp.data() : environ;

    pid_t pid = launch.endsWithLauncher ? forkChild(launch, streams, sources, argv.data(), environment)
                                        : spawnChild(launch, streams, sources, argv.data(), environment);

    // Until it is reaped the child cannot be recycled, so its pid is still safe to use here.
    // ESRCH means someone else already reaped it: that pid may belong to another process now.
    auto pidfd = openProcessDescriptor(pid);
    if (!pidfd) {
        int e = errno;
        if (e != ESRCH) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        fail(e, "pidfd_open");
    }
    pid_ = pid;
    pidfd_ = std::move(pidfd);
}

ChildProcess::~ChildProcess() {
    if (!pidfd_) return;
    if (ended_ || reap(false)) return;
    // Still running: reap it whenever it ends, so no zombie stays behind.
    int fd = pidfd_.release();
    try {
        std::thread([fd] {
            siginfo_t info{};
            while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), &info, WEXITED) < 0 &&
                   errno == EINTR) {
            }
            ::close(fd);
        }).detach();
    } catch (...) {
        ::close(fd);
    }
}

// Collects the end if the process has ended; with `block` waits for it.
bool ChildProcess::reap(bool block) {
    if (ended_) return true;
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info,
                     WEXITED | (block ? 0 : WNOHANG));
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        // Reaped by someone else: it has ended, how is unknown.
        if (errno == ECHILD) ended_ = true;
        return ended_;
    }
    if (info.si_pid == 0) return false;
    ended_ = true;
    if (info.si_code == CLD_EXITED)
        termination_ = Termination{Termination::Reason::exit, info.si_status};
    else
        termination_ = Termination{Termination::Reason::uncaughtSignal, info.si_status};
    return true;
}

bool ChildProcess::finished(milliseconds within) {
    if (ended_) return true;
    auto deadline = after(within);
    for (;;) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        timespec wait = until(deadline);
        int r = ::ppoll(&p, 1, &wait, nullptr);
        if (r > 0) return reap(true);
        if (r < 0 && errno != EINTR) return reap(false);
        if (r == 0) return reap(false);
    }
}

void ChildProcess::signal(int number) {
    // ESRCH: it ended meanwhile, which is what we wanted.
    signalThrough(pidfd_.get(), number);
}

bool ChildProcess::stop() {
    if (finished(milliseconds(0))) return true;
    signal(SIGTERM);
    if (finished(std::chrono::seconds(2))) return true;
    if (!finished(milliseconds(0))) signal(SIGKILL);
    return finished(std::chrono::seconds(1));
}

namespace {

std::string readCommand(ChildProcess& child, FileDescriptor& output, Clock::time_point deadline,
                        std::optional<std::size_t> maxBytes) {
    std::string text;
    char buffer[65536];
    while (output) {
        pollfd p{output.get(), POLLIN, 0};
        timespec wait = until(deadline);
        int r = ::ppoll(&p, 1, &wait, nullptr);
        if (r < 0) {
            if (errno == EINTR) continue;
            return {};
        }
        if (r == 0) return {};  // deadline
        ssize_t n = ::read(output.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return {};
        }
        if (n == 0) {
            output.reset();
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
        if (maxBytes && text.size() > *maxBytes) return {};
    }
    if (!child.finished(std::min<milliseconds>(std::chrono::seconds(1), remaining(deadline)))) return {};
    auto end = child.termination();
    if (!end || !end->succeeded()) return {};
    return unicode::repairUtf8(text);
}

}  // namespace

std::string commandOutput(const std::string& path, const std::vector<std::string>& arguments,
                          CommandLimits limits) {
    auto deadline = after(limits.deadline);
    std::optional<ChildProcess> child;
    try {
        Pipe pipe = makePipe();
        ChildLaunch launch{path, arguments, std::nullopt, std::nullopt, ChildStream::inherit(),
                           ChildStream::descriptor(pipe.write.get()), ChildStream::nullDevice()};
        child.emplace(launch);
        pipe.write.reset();
        std::string output = readCommand(*child, pipe.read, deadline, limits.maxBytes);
        if (!child->finished(milliseconds(0))) child->stop();
        return output;
    } catch (...) {
        if (child) child->stop();
        return {};
    }
}

ToolResult runTool(const ToolRequest& request) {
    auto deadline = after(request.deadline);
    Pipe input = makePipe();
    Pipe output = makePipe();
    ChildLaunch launch{request.path,
                       request.arguments,
                       request.environment,
                       std::nullopt,
                       ChildStream::descriptor(input.read.get()),
                       ChildStream::descriptor(output.write.get()),
                       ChildStream::descriptor(output.write.get())};
    ChildProcess child(launch);
    input.read.reset();
    output.write.reset();

    ToolResult result;
    std::string_view pending = request.input ? std::string_view(*request.input) : std::string_view();
    try {
        if (pending.empty()) input.write.reset();
        else setNonBlocking(input.write.get());
        setNonBlocking(output.read.get());

        SigpipeHeld held;
        char buffer[65536];
        while (input.write || output.read) {
            pollfd polls[2];
            nfds_t count = 0;
            int writeAt = -1, readAt = -1;
            if (input.write) {
                writeAt = static_cast<int>(count);
                polls[count++] = {input.write.get(), POLLOUT, 0};
            }
            if (output.read) {
                readAt = static_cast<int>(count);
                polls[count++] = {output.read.get(), POLLIN, 0};
            }
            timespec wait = until(deadline);
            int r = ::ppoll(polls, count, &wait, nullptr);
            if (r < 0) {
                if (errno == EINTR) continue;
                fail(errno, "ppoll");
            }
            if (r == 0) {
                result.timedOut = true;
                break;
            }
            if (writeAt >= 0 && polls[writeAt].revents) {
                ssize_t n = ::write(input.write.get(), pending.data(), pending.size());
                if (n < 0 && errno != EINTR && errno != EAGAIN)
                    fail(errno, "cannot write the input of " + request.path);
                if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
                if (pending.empty()) input.write.reset();
            }
            if (readAt >= 0 && polls[readAt].revents) {
                ssize_t n = ::read(output.read.get(), buffer, sizeof buffer);
                if (n == 0) {
                    output.read.reset();
                } else if (n > 0) {
                    auto room = request.maxOutput - result.output.size();
                    result.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
                    if (static_cast<std::size_t>(n) > room) {
                        result.outputTooLarge = true;
                        break;
                    }
                } else if (errno != EINTR && errno != EAGAIN) {
                    fail(errno, "cannot read the output of " + request.path);
                }
            }
        }
    } catch (...) {
        child.stop();
        throw;
    }
    if (result.outputTooLarge) {
        child.stop();
    } else if (!result.timedOut && !child.finished(remaining(deadline))) {
        result.timedOut = true;
    }
    if (result.timedOut) child.stop();
    result.termination = child.termination();
    return result;
}

FedChild launchFed(ChildLaunch launch, std::string_view input, milliseconds deadline) {
    auto until_ = after(deadline);
    Pipe pipe = makePipe();
    launch.input = ChildStream::descriptor(pipe.read.get());
    FedChild result{std::make_unique<ChildProcess>(launch), false};
    pipe.read.reset();
    try {
        setNonBlocking(pipe.write.get());
        SigpipeHeld held;
        while (!input.empty()) {
            pollfd p{pipe.write.get(), POLLOUT, 0};
            timespec wait = until(until_);
            int r = ::ppoll(&p, 1, &wait, nullptr);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) return result;
            ssize_t n = ::write(pipe.write.get(), input.data(), input.size());
            if (n < 0 && errno != EINTR && errno != EAGAIN) return result;
            if (n > 0) input.remove_prefix(static_cast<std::size_t>(n));
        }
    } catch (const std::system_error&) {
        return result;
    }
    // Closing a pipe's writing end cannot fail once the data is written: the reader now sees the end.
    pipe.write.reset();
    result.fed = true;
    return result;
}

}  // namespace velmor
