/*
 * Moves length-prefixed frames over Unix stream sockets and reports who sent the bytes. A header
 * holds the payload length in bytes 0 to 3 and the call number in bytes 4 to 11, most significant
 * byte first. read and write never block in the socket call itself: they try without waiting, and
 * wait in poll under one deadline for the whole call. receive makes a single attempt without
 * waiting and depends on passSenders for the sender's identity. ControlSocket owns a connected
 * descriptor and closes it.
 */
#include "LinuxPlatform/Peers/ControlFrame.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace velmor {

namespace controlframe {

namespace {

using Clock = std::chrono::steady_clock;

// Holds a fixed end on the steady clock, so header and payload share one limit, and a peer that
// sends byte by byte cannot stretch it.
class Deadline {
public:
    explicit Deadline(std::optional<std::chrono::milliseconds> timeout) {
        if (timeout) end_ = Clock::now() + *timeout;
    }
    // Milliseconds left for poll: -1 without a deadline, 0 once it passed.
    int remaining() const {
        if (!end_) return -1;
        // Rounding up gives poll 1 ms when 0.4 ms are left; rounding down would report a timeout
        // too early.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*end_ - Clock::now()).count();
        if (left <= 0) return 0;
        return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(left);
    }

private:
    std::optional<Clock::time_point> end_;
};

enum class Wait { ready, timeout, failed };

// The returned events are not inspected, so a hang-up or socket error also counts as ready, and
// the next recv or send reports it. After a signal the remaining time is worked out afresh.
Wait await(int fd, short events, const Deadline& deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        int n = ::poll(&entry, 1, deadline.remaining());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Wait::failed;
        if (n == 0) return Wait::timeout;
        return Wait::ready;
    }
}

enum class Fill { done, closed, timeout, failed };

// Reads exactly `size` bytes; `closed` when the stream ends first.
Fill fill(int fd, std::uint8_t* data, std::size_t size, std::size_t& got, const Deadline& deadline) {
    got = 0;
    // A size of 0 ends here without a recv, whose result of 0 would otherwise look like a closed
    // stream. This is what lets a frame with no payload succeed.
    while (got < size) {
        ssize_t n = ::recv(fd, data + got, size - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return Fill::closed;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return Fill::failed;
        switch (await(fd, POLLIN, deadline)) {
        case Wait::ready: break;
        case Wait::timeout: return Fill::timeout;
        case Wait::failed: return Fill::failed;
        }
    }
    return Fill::done;
}

}  // namespace

// A length of 258 becomes the bytes 0, 0, 1, 2. decodeHeader must mirror any change to this
// layout.
Header encodeHeader(std::uint64_t call, std::uint32_t length) {
    Header header{};
    for (int i = 0; i < 4; ++i) header[i] = static_cast<std::uint8_t>(length >> (8 * (3 - i)));
    for (int i = 0; i < 8; ++i) header[4 + i] = static_cast<std::uint8_t>(call >> (8 * (7 - i)));
    return header;
}

Prefix decodeHeader(std::span<const std::uint8_t, headerSize> header) {
    Prefix prefix;
    for (int i = 0; i < 4; ++i) prefix.length = (prefix.length << 8) | header[i];
    for (int i = 0; i < 8; ++i) prefix.call = (prefix.call << 8) | header[4 + i];
    return prefix;
}

std::string encode(const ControlFrame& frame) {
    // The length field has 32 bits. A payload of 4294967296 bytes would be announced as 0, and its
    // content would then be read as further headers.
    if (frame.payload.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("control frame payload too long");
    auto header = encodeHeader(frame.call, static_cast<std::uint32_t>(frame.payload.size()));
    std::string out;
    out.reserve(headerSize + frame.payload.size());
    out.append(reinterpret_cast<const char*>(header.data()), header.size());
    out.append(frame.payload);
    return out;
}

// Only an end before the first header byte is closed; an end after 5 bytes, or inside the payload,
// is truncated. After a timeout or a frame that is too long, the stream may stand in the middle of
// a frame, so another read would not start at a header.
ReadResult read(int fd, std::size_t limit, std::optional<std::chrono::milliseconds> timeout) {
    Deadline deadline(timeout);
    ReadResult result;
    Header header{};
    std::size_t got = 0;
    switch (fill(fd, header.data(), header.size(), got, deadline)) {
    case Fill::done: break;
    case Fill::closed: result.outcome = got == 0 ? Outcome::closed : Outcome::truncated; return result;
    case Fill::timeout: result.outcome = Outcome::timeout; return result;
    case Fill::failed: result.outcome = Outcome::failed; return result;
    }
    auto prefix = decodeHeader(header);
    result.frame.call = prefix.call;
    // Checked before the resize, so an announced length cannot force an allocation beyond the
    // limit. The call number is already set and stays available to the caller.
    if (prefix.length > limit) {
        result.outcome = Outcome::tooLong;
        return result;
    }
    result.frame.payload.resize(prefix.length);
    auto data = reinterpret_cast<std::uint8_t*>(result.frame.payload.data());
    switch (fill(fd, data, prefix.length, got, deadline)) {
    case Fill::done: result.outcome = Outcome::frame; return result;
    case Fill::closed: result.outcome = Outcome::truncated; break;
    case Fill::timeout: result.outcome = Outcome::timeout; break;
    case Fill::failed: result.outcome = Outcome::failed; break;
    }
    // The buffer already has its full length, with zeros where bytes never arrived, so it is
    // emptied and a partial payload cannot pass for a whole one.
    result.frame.payload.clear();
    return result;
}

// After false, part of the frame may already be sent; a new frame on the same stream would then be
// taken for the rest of this one.
bool write(int fd, const ControlFrame& frame, std::optional<std::chrono::milliseconds> timeout) {
    if (frame.payload.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    Deadline deadline(timeout);
    auto bytes = encode(frame);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that could
        // end the process.
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (await(fd, POLLOUT, deadline) != Wait::ready) return false;
    }
    return true;
}

// Must be set on the receiving socket before receive can name a sender; otherwise the kernel
// delivers no credentials with the data.
bool passSenders(int fd) {
    int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

std::size_t pendingBytes(int fd) {
    int count = 0;
    // An error counts as bytes: the caller refuses rather than trusts.
    if (::ioctl(fd, FIONREAD, &count) != 0) return 1;
    return count < 0 ? 1 : static_cast<std::size_t>(count);
}

Received receive(int fd, std::uint8_t* data, std::size_t size) {
    Received result;
    // Sized for one set of credentials and aligned because the CMSG macros read headers in place.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    for (;;) {
        iovec part{data, size};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // Close-on-exec keeps a passed descriptor from leaking into a child started before it is
        // closed below.
        ssize_t n = ::recvmsg(fd, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            result.outcome = errno == EAGAIN || errno == EWOULDBLOCK ? Received::Outcome::later : Received::Outcome::failed;
            return result;
        }
        // The buffer must not be empty, since a read of 0 bytes would also land here.
        if (n == 0) {
            result.outcome = Received::Outcome::closed;
            return result;
        }
        result.outcome = Received::Outcome::data;
        result.size = static_cast<std::size_t>(n);
        // Descriptors that did not fit were dropped by the kernel; a peer of ours passes none.
        bool passedDescriptors = (message.msg_flags & MSG_CTRUNC) != 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                // Descriptors are never wanted here; close what was passed.
                std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                // With 64-bit alignment, a message length of 24 less a header of 16 leaves 8
                // bytes, so two descriptors to close.
                for (std::size_t i = 0; i < count; ++i) {
                    int passed = -1;
                    std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof passed);
                    if (passed >= 0) ::close(passed);
                }
                result.pid = 0;
                return result;
            }
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                ucred credentials{};
                std::memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
                result.pid = credentials.pid;
                result.uid = credentials.uid;
            }
        }
        // Done after the loop, so credentials found there cannot bring the pid back.
        if (passedDescriptors) result.pid = 0;
        return result;
    }
}

}  // namespace controlframe

ControlSocket ControlSocket::connect(const std::string& path, std::optional<std::chrono::milliseconds> limit) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for the terminating zero. A leading zero byte would select Linux's
    // abstract namespace, and one further in would cut the path short.
    if (path.empty() || path.size() >= sizeof address.sun_path || path.find('\0') != std::string::npos)
        throw std::system_error(ENAMETOOLONG, std::generic_category(), "control socket path");
    std::memcpy(address.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "control socket");
    // Takes ownership at once, so the throws below close the descriptor.
    ControlSocket socket(fd);
    // A Unix stream connect waits for room in the listener's backlog for as long as the send
    // timeout allows (none: for ever), and then fails with EAGAIN.
    auto setSendTimeout = [fd](std::chrono::milliseconds span) {
        timeval value{};
        value.tv_sec = static_cast<time_t>(span.count() / 1000);
        value.tv_usec = static_cast<suseconds_t>(span.count() % 1000 * 1000);
        return ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
    };
    // A zero timeout means no limit to the kernel, so a limit of 0 is raised to 1 ms. 1500 ms is
    // set as 1 second and 500000 microseconds.
    if (limit && !setSendTimeout(std::max(*limit, std::chrono::milliseconds(1))))
        throw std::system_error(errno, std::generic_category(), "control socket");
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        int error = limit && errno == EAGAIN ? ETIMEDOUT : errno;
        throw std::system_error(error, std::generic_category(), "connect " + path);
    }
    // Lifts the timeout again, so the connect limit does not carry over to later sends.
    if (limit && !setSendTimeout(std::chrono::milliseconds(0)))
        throw std::system_error(errno, std::generic_category(), "control socket");
    return socket;
}

// The source is left with -1, which keeps its destructor from closing the descriptor now held
// here.
ControlSocket::ControlSocket(ControlSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

ControlSocket& ControlSocket::operator=(ControlSocket&& other) noexcept {
    // Without this check a self-move would close the descriptor and then lose it.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

ControlSocket::~ControlSocket() {
    if (fd_ >= 0) ::close(fd_);
}

// Wakes a thread waiting in poll on this socket but keeps the descriptor open, so its number
// cannot be reused while that thread still holds it.
void ControlSocket::shutdown() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace velmor
