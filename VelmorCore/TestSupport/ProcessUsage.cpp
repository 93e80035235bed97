/*
 * Measures what a callback costs by running it two forks away from the caller. measureUsage opens
 * the network namespace and forks an outer child, which unshares the PID namespace and forks the
 * inner child where measureHere runs the work. One Report comes back through a pipe; the caller
 * reads it, reaps the outer child and turns a missing or failed report into an exception.
 */
#include "TestSupport/ProcessUsage.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "LinuxPlatform/PlatformTable/Platform.h"

namespace velmor::testing {

namespace {

// Crosses the pipe as raw bytes, so it holds plain values and a fixed error buffer rather than a
// string, whose pointer would mean nothing in the other process.
struct Report {
    int succeeded = 0;
    double cpu = 0;
    double wall = 0;
    long processes = 0;
    char error[256] = {};
};

double milliseconds(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

double cpu(const rusage& u) { return milliseconds(u.ru_utime) + milliseconds(u.ru_stime); }

// The last PID handed out in the caller's PID namespace.
long lastPid() {
    std::FILE* f = std::fopen("/proc/sys/kernel/ns_last_pid", "re");
    if (!f) return -1;
    long value = -1;
    if (std::fscanf(f, "%ld", &value) != 1) value = -1;
    std::fclose(f);
    return value;
}

[[noreturn]] void measureHere(int namespaceFd, int out, const std::function<void()>& work) {
    Report report;
    if (::setns(namespaceFd, CLONE_NEWNET) != 0) {
        std::snprintf(report.error, sizeof report.error, "setns: %s", std::strerror(errno));
    } else {
        // The work's process has PID 1 here, so if it starts two processes the last PID goes from
        // 1 to 3 and the difference is 2.
        long before = lastPid();
        rusage start{};
        ::getrusage(RUSAGE_SELF, &start);
        auto began = std::chrono::steady_clock::now();
        try {
            work();
            report.succeeded = 1;
        } catch (const std::exception& e) {
            std::snprintf(report.error, sizeof report.error, "%s", e.what());
        } catch (...) {
            std::snprintf(report.error, sizeof report.error, "unknown exception");
        }
        auto ended = std::chrono::steady_clock::now();
        rusage self{}, children{};
        ::getrusage(RUSAGE_SELF, &self);
        ::getrusage(RUSAGE_CHILDREN, &children);
        report.wall = std::chrono::duration<double, std::milli>(ended - began).count();
        // The start reading takes out what was spent before the work; children need none, since a
        // freshly forked process has not waited for any.
        report.cpu = cpu(self) - cpu(start) + cpu(children);
        report.processes = lastPid() - before;
    }
    ssize_t written = ::write(out, &report, sizeof report);
    ::_exit(written == static_cast<ssize_t>(sizeof report) ? 0 : 1);
}

}  // namespace

Usage measureUsage(const NetNamespace& ns, const std::function<void()>& work) {
    std::string path = platform().netnsDir + "/" + ns.name();
    int namespaceFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (namespaceFd < 0) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        ::close(namespaceFd);
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    // unshare moves only later children into the new PID namespace, so the outer child calls it
    // and the caller's own children stay where they were.
    pid_t outer = ::fork();
    if (outer == 0) {
        ::close(channel[0]);
        // The next child is the first process of the new PID namespace.
        if (::unshare(CLONE_NEWPID) != 0) ::_exit(2);
        pid_t inner = ::fork();
        if (inner == 0) measureHere(namespaceFd, channel[1], work);
        int status = 0;
        while (inner > 0 && ::waitpid(inner, &status, 0) < 0 && errno == EINTR) {
        }
        ::_exit(inner > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 3);
    }
    ::close(channel[1]);
    ::close(namespaceFd);
    Report report;
    std::size_t got = 0;
    // A read of 0 bytes means every write end is closed; the caller closed its own above,
    // otherwise a child that dies early would leave this loop waiting.
    while (outer > 0 && got < sizeof report) {
        ssize_t n = ::read(channel[0], reinterpret_cast<char*>(&report) + got, sizeof report - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(channel[0]);
    int status = 0;
    while (outer > 0 && ::waitpid(outer, &status, 0) < 0 && errno == EINTR) {
    }
    // Checked after reaping, so these throws leave no zombie behind.
    if (outer < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    if (got != sizeof report) throw std::runtime_error("the measured child ended without a report");
    if (!report.succeeded) throw std::runtime_error(std::string("measured work failed: ") + report.error);
    return Usage{report.cpu, report.wall, report.processes};
}

}  // namespace velmor::testing
