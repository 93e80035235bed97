/*
 * Wraps a pipe whose output is collected either in timed chunks or in one blocking drain, with
 * system call failures thrown as std::system_error.
 */
#include "Process/ChildPipe.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace velmor {

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

ChildPipe::ChildPipe() {
    int fds[2];
    // O_CLOEXEC keeps both descriptors from surviving an exec unless they are duplicated first.
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
    read_ = FileDescriptor(fds[0]);
    write_ = FileDescriptor(fds[1]);
}

// Needed before readToEnd, which sees end of file only once every copy of the write end is closed.
void ChildPipe::closeWriteEnd() { write_.reset(); }

std::optional<std::string> ChildPipe::read(std::size_t limit, std::chrono::milliseconds wait) {
    pollfd p{read_.get(), POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) fail("poll");
    // A timeout gives nullopt, whereas end of file gives an empty string.
    if (ready == 0) return std::nullopt;
    std::string chunk(limit, '\0');
    ssize_t n;
    do {
        n = ::read(read_.get(), chunk.data(), limit);
    } while (n < 0 && errno == EINTR);
    if (n < 0) fail("read");
    chunk.resize(static_cast<std::size_t>(n));
    return chunk;
}

std::string ChildPipe::readToEnd(std::size_t limit) {
    std::string kept;
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(read_.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("read");
        if (n == 0) return kept;
        // Bytes past the limit are read but dropped, so the writer doesn't block on a full pipe.
        // With limit 5000, two full reads keep 4096 and then 904 bytes.
        if (kept.size() < limit) kept.append(buffer, std::min(static_cast<std::size_t>(n), limit - kept.size()));
    }
}

}  // namespace velmor
