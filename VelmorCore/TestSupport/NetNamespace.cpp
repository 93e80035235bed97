/*
 * Builds throw-away Linux network namespaces for tests by running the ip tool, and runs commands
 * or code inside them. Commands go through spawn, which forks, may join a namespace in the child
 * and collects both output streams. Setup steps go through NetNamespace::ip, which turns a
 * non-zero exit into an exception, so a half-built topology stops the test. Code that must itself
 * live in a namespace calls enter, which moves only the calling thread; NamespaceThread gives such
 * code a thread of its own and feeds it jobs through a locked queue.
 */
#include "TestSupport/NetNamespace.h"

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Process/FileDescriptor.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmor::testing {

namespace {

using Fd = FileDescriptor;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// fork + optional setns + exec, output of both streams collected, bounded in time.
CommandResult spawn(const std::vector<std::string>& argv, int namespaceFd, int timeoutSeconds) {
    CommandResult result;
    if (argv.empty()) return result;
    // The argument array is built before the fork because allocating in the child could deadlock
    // on a heap lock another thread held. Its pointers borrow from argv, and execv needs the
    // closing null.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    int out[2], err[2];
    // Close-on-exec keeps the pipe ends out of executed programs, where a stray write end would
    // hold back end of file. The copies dup2 makes in the child lose the flag, so its stdout and
    // stderr survive execv.
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on.
        if (namespaceFd >= 0 && ::setns(namespaceFd, CLONE_NEWNET) != 0) ::_exit(126);
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(err[1], STDERR_FILENO);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Fd outRead(out[0]), errRead(err[0]);
    if (pid < 0) return result;

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    bool timedOut = false;
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        // The time left is recomputed each round, so steady output or interrupted polls cannot
        // extend the deadline.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        // poll skips a negative descriptor, so a stream that has ended no longer wakes the loop
        // while the other is still read. Draining both together keeps the child from blocking on a
        // full pipe.
        pollfd fds[2] = {{outOpen ? outRead.get() : -1, POLLIN, 0}, {errOpen ? errRead.get() : -1, POLLIN, 0}};
        int ready = ::poll(fds, 2, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                (i == 0 ? outOpen : errOpen) = false;
                continue;
            }
            (i == 0 ? result.output : result.errors).append(buffer, static_cast<size_t>(n));
        }
    }
    // The kill must precede waitpid, which would otherwise last as long as the child.
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A timeout or death by signal gives -1. From the child's own steps, 126 means setns failed
    // and 127 that execv did.
    result.status = (!timedOut && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
    return result;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> result;
    for (std::string word; in >> word;) result.push_back(word);
    return result;
}

// The Internet checksum: big-endian 16-bit words summed, carries folded back in, result inverted.
// An odd last byte counts as the high half of a word. Words 0x0800, 0x1234 and 0x0001 sum to
// 0x1a35 and give 0xe5ca.
uint16_t checksum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < size; i += 2) sum += static_cast<uint32_t>(data[i] << 8 | data[i + 1]);
    if (size % 2) sum += static_cast<uint32_t>(data[size - 1] << 8);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

}  // namespace

CommandResult runCommand(const std::vector<std::string>& argv, int timeoutSeconds) {
    return spawn(argv, -1, timeoutSeconds);
}

NetNamespace::NetNamespace(const std::string& what) {
    static std::atomic<unsigned> counter{0};
    // The process id separates test processes running at once, the counter the namespaces within
    // one: "dns" in process 812 first gives "velmor-dns-812-0".
    name_ = "velmor-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    auto added = runCommand({platform().ip, "netns", "add", name_});
    if (added.status != 0) throw std::runtime_error("ip netns add " + name_ + ": " + added.errors);
    // A constructor that throws gets no destructor call, so the namespace just added is deleted
    // here.
    try {
        ip("link set dev lo up");
    } catch (...) {
        runCommand({platform().ip, "netns", "delete", name_});
        throw;
    }
}

NetNamespace::~NetNamespace() { runCommand({platform().ip, "netns", "delete", name_}); }

void NetNamespace::ip(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {platform().ip, "-n", name_};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = runCommand(argv);
    if (result.status != 0) {
        std::string command;
        for (const auto& a : args) command += " " + a;
        throw std::runtime_error("ip -n " + name_ + command + ": " + result.errors);
    }
}

// Splits at white space with no quoting, so an argument containing a blank needs the vector form.
void NetNamespace::ip(const std::string& args) const { ip(words(args)); }

void NetNamespace::addVeth(const std::string& device, const NetNamespace& peer, const std::string& peerDevice) const {
    // The peer end is created directly in the other namespace, so its name need not be free in
    // this one.
    ip({"link", "add", device, "type", "veth", "peer", "name", peerDevice, "netns", peer.name()});
    ip({"link", "set", "dev", device, "up"});
    peer.ip({"link", "set", "dev", peerDevice, "up"});
}

void NetNamespace::addTun(const std::string& device) const {
    ip({"tuntap", "add", "mode", "tun", "name", device});
    ip({"link", "set", "dev", device, "up"});
}

void NetNamespace::addAddress(const std::string& device, const std::string& address) const {
    std::vector<std::string> args = {"address", "add"};
    for (auto& w : words(address)) args.push_back(w);
    args.insert(args.end(), {"dev", device});
    // A colon marks IPv6. Without nodad the address would stay tentative, and unusable as a
    // source, until duplicate detection ends.
    if (address.find(':') != std::string::npos) args.push_back("nodad");
    ip(args);
}

void NetNamespace::addRoute(const std::string& route) const {
    std::vector<std::string> args = {"route", "add"};
    for (auto& w : words(route)) args.push_back(w);
    ip(args);
}

void NetNamespace::setMac(const std::string& device, const std::string& mac) const {
    ip({"link", "set", "dev", device, "address", mac});
}

CommandResult NetNamespace::run(const std::vector<std::string>& argv, int timeoutSeconds) const {
    // The child does the setns, so the caller's thread stays in its own namespace.
    Fd ns(::open((platform().netnsDir + "/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
    if (ns.get() < 0) return CommandResult{};
    return spawn(argv, ns.get(), timeoutSeconds);
}

// There is no way back here: the calling thread remains in the namespace, so use a thread that can
// be given up.
void NetNamespace::enter() const {
    Fd ns(::open((platform().netnsDir + "/" + name_).c_str(), O_RDONLY | O_CLOEXEC));
    if (ns.get() < 0) throw std::runtime_error(errnoText("open namespace " + name_));
    if (::setns(ns.get(), CLONE_NEWNET) != 0) throw std::runtime_error(errnoText("setns " + name_));
}

// Sends an echo request about every 200 ms until one is answered or time runs out. The address
// must be numeric IPv4; anything else gives false.
bool NetNamespace::ping(const std::string& address, int timeoutMilliseconds) const {
    return within([&]() -> bool {
        in_addr target{};
        if (::inet_pton(AF_INET, address.c_str(), &target) != 1) return false;
        Fd sock(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP));
        if (sock.get() < 0) return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr = target;
        // A raw socket sees echo replies meant for other pingers too; the identifier tells them
        // apart.
        const uint16_t id = static_cast<uint16_t>(::getpid() ^ reinterpret_cast<uintptr_t>(this));
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
        for (uint16_t sequence = 1; std::chrono::steady_clock::now() < deadline; ++sequence) {
            uint8_t request[16] = {ICMP_ECHO, 0, 0, 0, uint8_t(id >> 8), uint8_t(id), uint8_t(sequence >> 8),
                                   uint8_t(sequence)};
            // Computed while the checksum field is still zero, as the algorithm requires.
            uint16_t sum = checksum(request, sizeof request);
            request[2] = uint8_t(sum >> 8);
            request[3] = uint8_t(sum);
            ::sendto(sock.get(), request, sizeof request, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            auto waitUntil = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
            while (true) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(waitUntil - std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                pollfd p{sock.get(), POLLIN, 0};
                if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
                uint8_t reply[1500];
                sockaddr_in from{};
                socklen_t fromSize = sizeof from;
                ssize_t n = ::recvfrom(sock.get(), reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
                if (n < 20) continue;
                // Raw IPv4 reads include the IP header, whose low four bits count 32-bit words:
                // 0x45 gives 5 * 4 = 20 bytes. The ICMP part starts after it.
                size_t header = static_cast<size_t>(reply[0] & 0x0f) * 4;
                if (static_cast<size_t>(n) < header + 8) continue;
                const uint8_t* icmp = reply + header;
                // The sequence number is not compared, so a late answer to an earlier request
                // counts as well.
                if (from.sin_addr.s_addr == target.s_addr && icmp[0] == ICMP_ECHOREPLY &&
                    (icmp[4] << 8 | icmp[5]) == id)
                    return true;
            }
        }
        return false;
    });
}

NamespaceThread::NamespaceThread(const NetNamespace& ns) {
    std::promise<void> entered;
    auto ready = entered.get_future();
    // The lambda borrows ns and entered from the constructor, which waits on the future below for
    // the outcome of enter.
    thread_ = std::thread([this, &ns, &entered] {
        try {
            ns.enter();
            entered.set_value();
        } catch (...) {
            entered.set_exception(std::current_exception());
            return;
        }
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                // An empty queue here means stopping, so jobs already posted still run before the
                // thread ends.
                if (jobs_.empty()) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            // Runs with the mutex released, so a job may post another. Nothing catches here: an
            // exception leaving a job terminates the process.
            job();
        }
    });
    try {
        ready.get();
    } catch (...) {
        // Destroying a joinable std::thread terminates the process, so the failed thread is joined
        // before rethrowing.
        thread_.join();
        throw;
    }
}

NamespaceThread::~NamespaceThread() {
    {
        // Set under the mutex, or the change could fall between the worker's check and its wait
        // and the wake-up be lost.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

// Returns without waiting for the job. Jobs run one at a time in posting order, so whatever one
// captures by reference must live until it has run.
void NamespaceThread::post(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_all();
}

}  // namespace velmor::testing
