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
    if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe");
    read_ = fds[0];
    write_ = fds[1];
}

ChildPipe::~ChildPipe() {
    closeWriteEnd();
    if (read_ >= 0) ::close(read_);
}

void ChildPipe::closeWriteEnd() {
    if (write_ >= 0) ::close(write_);
    write_ = -1;
}

std::optional<std::string> ChildPipe::read(std::size_t limit, std::chrono::milliseconds wait) {
    pollfd p{read_, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, static_cast<int>(wait.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) fail("poll");
    if (ready == 0) return std::nullopt;
    std::string chunk(limit, '\0');
    ssize_t n;
    do {
        n = ::read(read_, chunk.data(), limit);
    } while (n < 0 && errno == EINTR);
    if (n < 0) fail("read");
    chunk.resize(static_cast<std::size_t>(n));
    return chunk;
}

std::string ChildPipe::readToEnd(std::size_t limit) {
    std::string kept;
    char buffer[4096];
    while (true) {
        ssize_t n = ::read(read_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("read");
        if (n == 0) return kept;
        if (kept.size() < limit) kept.append(buffer, std::min(static_cast<std::size_t>(n), limit - kept.size()));
    }
}

}  // namespace velmor
