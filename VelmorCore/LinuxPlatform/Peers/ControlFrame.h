#pragma once

// The framing of the control channel between the application and the service, on a Unix stream
// socket. Every frame is a 4-byte big-endian payload length, an 8-byte big-endian call id and the
// payload. A call is one request frame; its answer is one frame with the same call id, whose
// empty payload means the service refused. Several calls may be in flight on one connection, so
// answers are matched by call id, not by order. The service's first frame on a connection it
// admitted is the greeting (call id 0, empty payload); a client writes nothing before it, and the
// service refuses a connection whose bytes came first: they may have been written by code that
// ran in the process before it became the client.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmor {

struct ControlFrame {
    std::uint64_t call = 0;
    std::string payload;

    bool operator==(const ControlFrame&) const = default;
};

namespace controlframe {

inline constexpr std::size_t headerSize = 12;
// The call id of the greeting; calls are numbered from 1.
inline constexpr std::uint64_t greetingCall = 0;
using Header = std::array<std::uint8_t, headerSize>;

// The longest payload the service reads: the largest message Request::decode accepts (kept equal
// to Request::maxMessage; the platform layer does not reach up into the records). A longer length
// is refused before anything is allocated for it.
inline constexpr std::size_t maxRequest = 22'377'813;
// The longest answer the application reads: a response is one snapshot, far below this.
inline constexpr std::size_t maxAnswer = 1u << 20;

struct Prefix {
    std::uint32_t length = 0;
    std::uint64_t call = 0;
};

Header encodeHeader(std::uint64_t call, std::uint32_t length);
Prefix decodeHeader(std::span<const std::uint8_t, headerSize> header);

// Header and payload in one buffer. Throws std::length_error for a payload whose length does not
// fit the 4-byte field.
std::string encode(const ControlFrame& frame);

enum class Outcome {
    frame,      // a whole frame was read
    closed,     // the stream ended cleanly before a frame began
    truncated,  // the stream ended inside a frame
    tooLong,    // the length exceeds the limit; the call id is known, nothing more was read
    timeout,    // the deadline passed first
    failed,     // the socket reported an error
};

struct ReadResult {
    Outcome outcome = Outcome::failed;
    // The frame read; for tooLong its call id alone.
    ControlFrame frame;
};

// Reads one frame from a blocking or non-blocking stream socket. A length above `limit` stops the
// read after the header. Without a timeout it waits as long as it takes; the timeout bounds the
// whole frame, not each piece of it.
ReadResult read(int fd, std::size_t limit, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Writes the whole frame, never raising SIGPIPE. False when the peer is gone, the socket fails or
// the deadline passes first (the frame may then be partly sent, and the connection is unusable).
bool write(int fd, const ControlFrame& frame, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Every read of a Unix stream socket then carries the writing process. On a listening socket it
// reaches only the connections made after it is set (the kernel copies it at connect, not at
// accept), so it is set before listen; those then record the writer of every byte, also of those
// written before the accept. On a connected socket it names the writers of the bytes written
// from then on. The kernel never joins bytes of two writers in one read.
bool passSenders(int fd);

struct Received {
    enum class Outcome { data, closed, later, failed };
    Outcome outcome = Outcome::failed;
    std::size_t size = 0;
    // The process that wrote these bytes and its uid; a pid of 0 when the kernel recorded none.
    std::int32_t pid = 0;
    std::uint32_t uid = 0xFFFFFFFFu;
};

// How many bytes wait to be read on a stream socket.
std::size_t pendingBytes(int fd);

// At most `size` bytes that are there now, with their writer; never waits.
Received receive(int fd, std::uint8_t* data, std::size_t size);

}  // namespace controlframe

// A connected client end of the control socket, closed with the object.
class ControlSocket {
public:
    // Connects to the Unix stream socket at `path`. Throws std::system_error (ENAMETOOLONG for a
    // path that does not fit a socket address). With a limit, a listener whose backlog stays full
    // fails the connect with ETIMEDOUT once the limit has passed, in place of holding it forever.
    static ControlSocket connect(const std::string& path,
                                 std::optional<std::chrono::milliseconds> limit = std::nullopt);

    ControlSocket(ControlSocket&& other) noexcept;
    ControlSocket& operator=(ControlSocket&& other) noexcept;
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    int fd() const { return fd_; }
    // Ends both directions at once; reads blocked elsewhere on the descriptor then return.
    void shutdown();

private:
    explicit ControlSocket(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace velmor
