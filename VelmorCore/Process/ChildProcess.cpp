#include "Process/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <linux/sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <memory>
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

#if defined(__x86_64__) && defined(SYS_clone3)

// What a child started by clone3 does before it becomes the program, all prepared beforehand:
// it shares our memory until then and must not allocate or take a lock.
struct ChildPlan {
    const char* executable = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* workingDirectory = nullptr;
    int streams[3] = {-1, -1, -1};  // descriptors (above 2) to become 0, 1 and 2; -1 leaves one
    // The child's errno when it could not become the program (written before it exits).
    int error = 0;
};

// A system call as the kernel takes it: the result, or -errno.
[[gnu::always_inline]] inline long rawCall(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
    long result;
    register long r10 asm("r10") = d;
    asm volatile("syscall" : "=a"(result) : "0"(number), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
    return result;
}

// The child's side, on a borrowed stack: raw system calls only, so that neither the sanitizers'
// hooks nor the C library's state (errno, locks) are touched.
[[noreturn, gnu::noinline]] __attribute__((no_sanitize("address", "undefined"))) void becomeProgram(void* data) {
    auto* plan = static_cast<ChildPlan*>(data);
    // The kernel's own layout of a signal action.
    struct KernelAction {
        void (*handler)(int);
        unsigned long flags;
        void (*restorer)();
        unsigned long mask;
    };
    // The clone cleared the handlers; SIGPIPE, which we may ignore, starts at its default too.
    KernelAction pipeDefault{SIG_DFL, 0, nullptr, 0};
    long result = rawCall(SYS_rt_sigaction, SIGPIPE, reinterpret_cast<long>(&pipeDefault), 0, sizeof(unsigned long));
    for (int target = 0; target < 3 && result >= 0; ++target)
        if (plan->streams[target] >= 0) result = rawCall(SYS_dup2, plan->streams[target], target);
    if (result >= 0 && plan->workingDirectory) result = rawCall(SYS_chdir, reinterpret_cast<long>(plan->workingDirectory));
    if (result >= 0) result = rawCall(SYS_close_range, 3, 0xffffffffL, 0);
    unsigned long none = 0;
    if (result >= 0) result = rawCall(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&none), 0, sizeof none);
    if (result >= 0)
        result = rawCall(SYS_execve, reinterpret_cast<long>(plan->executable), reinterpret_cast<long>(plan->argv),
                         reinterpret_cast<long>(plan->envp));
    plan->error = static_cast<int>(-result);
    rawCall(SYS_exit_group, 127);
    __builtin_unreachable();
}

// Starts `plan` as a child that shares our memory until it execs (we wait until then, as
// vfork does), with every signal handler reset and its pidfd made in the same call. The
// child's pid, or -errno when the kernel made none.
pid_t cloneChild(ChildPlan& plan, int& pidfd) {
    // The child's stack lives in this frame, which stays put until the child has become the program.
    alignas(16) unsigned char stack[16 * 1024];
    clone_args args{};
    args.flags = CLONE_VM | CLONE_VFORK | CLONE_PIDFD | CLONE_CLEAR_SIGHAND;
    args.pidfd = reinterpret_cast<std::uint64_t>(&pidfd);
    args.exit_signal = SIGCHLD;
    args.stack = reinterpret_cast<std::uint64_t>(stack);
    args.stack_size = sizeof stack;
    long result;
    register void (*entry)(void*) asm("r12") = becomeProgram;
    register void* data asm("r13") = &plan;
    // The child comes back from the call on its own stack, where nothing of ours is to return to:
    // it goes straight into becomeProgram, which never returns.
    asm volatile(
        "syscall\n\t"
        "testq %%rax, %%rax\n\t"
        "jnz 1f\n\t"
        "xorl %%ebp, %%ebp\n\t"
        "movq %%r13, %%rdi\n\t"
        "callq *%%r12\n\t"
        "ud2\n"
        "1:"
        : "=a"(result)
        : "0"(SYS_clone3), "D"(&args), "S"(sizeof args), "r"(entry), "r"(data)
        : "rcx", "r11", "memory");
    return static_cast<pid_t>(result);
}

#endif

}  // namespace

ChildProcess::ChildProcess(const ChildLaunch& launch) {
    // A C string would silently cut such a text short; refuse it instead.
    auto cut = [](const std::string& text) { return text.find('\0') != std::string::npos; };
    bool refused = cut(launch.executable) || (launch.workingDirectory && cut(*launch.workingDirectory));
    for (const auto& argument : launch.arguments) refused = refused || cut(argument);
    if (launch.environment)
        for (const auto& entry : *launch.environment) refused = refused || cut(entry);
    if (refused) fail(EINVAL, "NUL byte in the launch of " + launch.executable.substr(0, launch.executable.find('\0')));

    // Each stream's source is a private descriptor above 2, so one stream's target can never
    // overwrite another stream's source (stdout given as fd 0, say).
    std::vector<FileDescriptor> copies;
    int sources[3] = {-1, -1, -1};
    const ChildStream* streams[3] = {&launch.input, &launch.output, &launch.error};
    for (int target = 0; target < 3; ++target) {
        const ChildStream& stream = *streams[target];
        switch (stream.kind) {
        case ChildStream::Kind::inherit:
            continue;
        case ChildStream::Kind::nullDevice: {
            FileDescriptor device(::open(nullDevicePath, (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
            if (!device) fail(errno, nullDevicePath);
            int copy = device.get() >= 3 ? device.release() : ::fcntl(device.get(), F_DUPFD_CLOEXEC, 3);
            if (copy < 0) fail(errno, nullDevicePath);
            copies.emplace_back(copy);
            break;
        }
        case ChildStream::Kind::descriptor: {
            int copy = ::fcntl(stream.fd, F_DUPFD_CLOEXEC, 3);
            if (copy < 0) fail(errno, "cannot pass descriptor " + std::to_string(stream.fd));
            copies.emplace_back(copy);
            break;
        }
        }
        sources[target] = copies.back().get();
    }

    std::vector<std::string> argvTexts;
    argvTexts.reserve(launch.arguments.size() + 1);
    argvTexts.push_back(launch.executable);
    argvTexts.insert(argvTexts.end(), launch.arguments.begin(), launch.arguments.end());
    auto argv = pointers(argvTexts);
    std::vector<char*> envp;
    if (launch.environment) envp = pointers(*launch.environment);
    char* const* environment = launch.environment ? envp.data() : environ;

#if defined(__x86_64__) && defined(SYS_clone3)
    ChildPlan plan;
    plan.executable = launch.executable.c_str();
    plan.argv = argv.data();
    plan.envp = environment;
    plan.workingDirectory = launch.workingDirectory ? launch.workingDirectory->c_str() : nullptr;
    std::copy(std::begin(sources), std::end(sources), plan.streams);
    int pidfd = -1;
    pid_t cloned = cloneChild(plan, pidfd);
    if (cloned > 0) {
        FileDescriptor process(pidfd);
        if (plan.error) {
            siginfo_t info{};
            while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(process.get()), &info, WEXITED) < 0 &&
                   errno == EINTR) {
            }
            fail(plan.error, "cannot launch " + launch.executable);
        }
        pid_ = cloned;
        pidfd_ = std::move(process);
        return;
    }
    // A kernel (or a container's filter) without this clone: the C library's spawn does the same.
    if (cloned != -ENOSYS && cloned != -EINVAL && cloned != -EPERM) fail(-cloned, "cannot launch " + launch.executable);
#endif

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
    for (int target = 0; target < 3; ++target)
        if (sources[target] >= 0)
            if (int e = posix_spawn_file_actions_adddup2(&actions.value, sources[target], target))
                fail(e, "posix_spawn_file_actions");
    if (launch.workingDirectory) {
        if (int e = posix_spawn_file_actions_addchdir_np(&actions.value, launch.workingDirectory->c_str()))
            fail(e, "posix_spawn_file_actions_addchdir_np");
    }
    // Descriptors someone opened without close-on-exec stay out of the child too.
    if (int e = posix_spawn_file_actions_addclosefrom_np(&actions.value, 3))
        fail(e, "posix_spawn_file_actions_addclosefrom_np");

    pid_t pid = -1;
    if (int e = posix_spawn(&pid, launch.executable.c_str(), &actions.value, &attributes.value, argv.data(),
                            environment))
        fail(e, "cannot launch " + launch.executable);

    // Until it is reaped the child cannot be recycled, so its pid is still safe to use here.
    // ESRCH means someone else already reaped it: that pid may belong to another process now.
    auto descriptor = openProcessDescriptor(pid);
    if (!descriptor) {
        int e = errno;
        if (e != ESRCH) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        fail(e, "pidfd_open");
    }
    pid_ = pid;
    pidfd_ = std::move(descriptor);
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
