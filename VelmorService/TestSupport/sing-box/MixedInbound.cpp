/*
 * Accepts TCP clients on one port, tells SOCKS5 from HTTP CONNECT by the first byte, and relays
 * bytes to the requested target. serveMixed starts acceptLoop, which spawns a session for an
 * accepted client; the session runs socks or http, and both connect through connectTarget before
 * handing over to the two pumps of relay. A shared Connection holds the sockets and lives as long
 * as a coroutine refers to it. The connection count and the redirect map are shared by the
 * sessions without a lock, so the code relies on one thread running the io_context.
 */
#include "MixedInbound.h"

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace velmor::standin {

namespace {

using asio::awaitable;
using asio::ip::tcp;

constexpr std::size_t maxConnections = 256;
constexpr auto handshakeTime = std::chrono::seconds(10);
constexpr std::size_t maxRequestHead = 8192;
constexpr std::size_t relayBufferBytes = 16384;

std::size_t activeConnections = 0;
// "host:port" -> "address:port", from the control file.
std::map<std::string, std::string> redirected;

// A failing session ends alone and never stops the loop.
constexpr auto quietly = [](std::exception_ptr) {};

auto withError(std::error_code& error) { return asio::redirect_error(asio::use_awaitable, error); }

struct Connection {
    explicit Connection(tcp::socket socket)
        : client(std::move(socket)), target(client.get_executor()), resolver(client.get_executor()),
          deadline(client.get_executor()) {
        ++activeConnections;
    }
    ~Connection() { --activeConnections; }

    // Closing the sockets makes pending reads, writes and connects complete with an error, so the
    // coroutines waiting on them return by themselves. Both pumps may call this; errors from a
    // second close are ignored.
    void abort() {
        std::error_code ignored;
        client.close(ignored);
        target.close(ignored);
        resolver.cancel();
        deadline.cancel();
    }

    // Must stay the first member: the others are initialised from its executor, and members are
    // built in declaration order.
    tcp::socket client;
    tcp::socket target;
    tcp::resolver resolver;
    asio::steady_timer deadline;
};

using Shared = std::shared_ptr<Connection>;

awaitable<bool> readExactly(tcp::socket& socket, void* data, std::size_t size) {
    std::error_code error;
    co_await asio::async_read(socket, asio::buffer(data, size), withError(error));
    co_return !error;
}

awaitable<bool> writeAll(tcp::socket& socket, const void* data, std::size_t size) {
    std::error_code error;
    co_await asio::async_write(socket, asio::buffer(data, size), withError(error));
    co_return !error;
}

awaitable<std::error_code> connectTarget(Connection& c, const std::string& host, std::uint16_t port) {
    std::error_code error;
    std::string name = host;
    std::string service = std::to_string(port);
    if (auto to = redirected.find(host + ":" + service); to != redirected.end()) {
        auto colon = to->second.rfind(':');
        name = to->second.substr(0, colon);
        service = to->second.substr(colon + 1);
    }
    auto found = co_await c.resolver.async_resolve(name, service, tcp::resolver::numeric_service, withError(error));
    if (error) co_return error;
    // Tries the resolved endpoints in turn until one accepts; the error is that of the last
    // attempt.
    co_await asio::async_connect(c.target, found, withError(error));
    co_return error;
}

// One direction of a relay. The end of input is passed on as a half close; an error ends both.
awaitable<void> pump(Shared c, bool upstream) {
    tcp::socket& from = upstream ? c->client : c->target;
    tcp::socket& to = upstream ? c->target : c->client;
    std::array<char, relayBufferBytes> buffer;
    for (;;) {
        std::error_code error;
        auto n = co_await from.async_read_some(asio::buffer(buffer), withError(error));
        if (error) {
            // The other pump keeps running after a half close, so a client that has finished
            // sending can still receive the rest of the answer.
            if (error == asio::error::eof) {
                std::error_code ignored;
                to.shutdown(tcp::socket::shutdown_send, ignored);
            } else {
                c->abort();
            }
            co_return;
        }
        co_await asio::async_write(to, asio::buffer(buffer.data(), n), withError(error));
        if (error) {
            c->abort();
            co_return;
        }
    }
}

void relay(const Shared& c) {
    // The deadline covers the handshake, name lookup and connect; without this cancel it would cut
    // a working relay after 10 seconds. Each pump holds its own reference, so the Connection goes
    // away when the second one ends.
    c->deadline.cancel();
    auto executor = c->client.get_executor();
    asio::co_spawn(executor, pump(c, true), quietly);
    asio::co_spawn(executor, pump(c, false), quietly);
}

// --- SOCKS5 ----------------------------------------------------------------------------------

std::uint8_t socksReply(const std::error_code& error) {
    // Maps the connect error to a SOCKS5 reply code; failed name lookups count as host unreachable
    // (4), and what has no code of its own becomes general failure (1).
    if (error == asio::error::connection_refused) return 5;
    if (error == asio::error::network_unreachable) return 3;
    if (error == asio::error::host_unreachable || error == asio::error::host_not_found ||
        error == asio::error::host_not_found_try_again || error == asio::error::no_data)
        return 4;
    if (error == asio::error::timed_out) return 6;
    return 1;
}

std::vector<std::uint8_t> socksAnswer(std::uint8_t code, const tcp::endpoint* bound) {
    std::vector<std::uint8_t> answer = {5, code, 0};
    if (bound && bound->address().is_v6()) {
        answer.push_back(4);
        for (auto b : bound->address().to_v6().to_bytes()) answer.push_back(b);
    } else {
        answer.push_back(1);
        std::array<unsigned char, 4> bytes{};
        if (bound) bytes = bound->address().to_v4().to_bytes();
        answer.insert(answer.end(), bytes.begin(), bytes.end());
    }
    std::uint16_t port = bound ? bound->port() : 0;
    answer.push_back(static_cast<std::uint8_t>(port >> 8));
    answer.push_back(static_cast<std::uint8_t>(port));
    return answer;
}

// After the version byte: methods, request, connect, answer, relay.
awaitable<void> socks(Shared c) {
    std::uint8_t count = 0;
    std::array<std::uint8_t, 255> methods{};
    // The second read relies on || finishing the first, which fills count; a one-byte count is at
    // most 255 and so fits the array.
    if (!co_await readExactly(c->client, &count, 1) || !co_await readExactly(c->client, methods.data(), count))
        co_return;
    bool plain = false;
    for (std::size_t i = 0; i < count; ++i) plain = plain || methods[i] == 0;
    const std::uint8_t choice[2] = {5, static_cast<std::uint8_t>(plain ? 0 : 0xff)};
    if (!co_await writeAll(c->client, choice, 2) || !plain) co_return;

    std::uint8_t head[4];
    if (!co_await readExactly(c->client, head, 4) || head[0] != 5) co_return;
    std::string host;
    if (head[3] == 1 || head[3] == 4) {
        std::array<std::uint8_t, 16> bytes{};
        if (!co_await readExactly(c->client, bytes.data(), head[3] == 1 ? 4 : 16)) co_return;
        if (head[3] == 1) {
            host = asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]}).to_string();
        } else {
            host = asio::ip::address_v6(bytes).to_string();
        }
    } else if (head[3] == 3) {
        std::uint8_t length = 0;
        if (!co_await readExactly(c->client, &length, 1)) co_return;
        host.resize(length);
        if (!co_await readExactly(c->client, host.data(), length)) co_return;
    } else {
        // The length of an unknown address type is unknown too, so the port cannot be found and
        // the answer goes out without reading further.
        auto answer = socksAnswer(8, nullptr);  // address type not supported
        co_await writeAll(c->client, answer.data(), answer.size());
        co_return;
    }
    std::uint8_t portBytes[2];
    if (!co_await readExactly(c->client, portBytes, 2)) co_return;
    // Network byte order: the bytes 1 and 187 give 1 * 256 + 187 = 443.
    auto port = static_cast<std::uint16_t>(portBytes[0] << 8 | portBytes[1]);

    std::uint8_t code = 0;
    // Judged only after the whole request has been read, so the client gets a proper reply code. A
    // NUL in the host is refused because a C-string lookup would end the name there.
    if (head[1] != 1) {
        code = 7;  // only CONNECT
    } else if (host.empty() || host.find('\0') != std::string::npos) {
        code = 4;
    } else if (auto error = co_await connectTarget(*c, host, port)) {
        code = socksReply(error);
    }
    std::error_code ignored;
    tcp::endpoint bound;
    if (code == 0) bound = c->target.local_endpoint(ignored);
    auto answer = socksAnswer(code, code == 0 ? &bound : nullptr);
    if (!co_await writeAll(c->client, answer.data(), answer.size()) || code != 0) co_return;
    relay(c);
}

// --- HTTP CONNECT ----------------------------------------------------------------------------

awaitable<void> refuseHttp(Shared c, const char* status) {
    std::string answer = std::string("HTTP/1.1 ") + status + "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    co_await writeAll(c->client, answer.data(), answer.size());
}

// "host:port" or "[v6]:port"; false when it is neither.
bool authority(const std::string& text, std::string& host, std::uint16_t& port) {
    std::size_t colon;
    // "[::1]:443" gives host ::1 and port 443. Without brackets "::1:443" is refused, since the
    // host part would still hold a colon.
    if (!text.empty() && text[0] == '[') {
        auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
        host = text.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = text.rfind(':');
        if (colon == std::string::npos) return false;
        host = text.substr(0, colon);
        if (host.find(':') != std::string::npos) return false;
    }
    auto digits = text.substr(colon + 1);
    // At most five digits keep value at 99999 or below, so it cannot overflow before the range
    // check.
    if (host.empty() || digits.empty() || digits.size() > 5) return false;
    unsigned value = 0;
    for (char d : digits) {
        if (d < '0' || d > '9') return false;
        value = value * 10 + static_cast<unsigned>(d - '0');
    }
    if (value == 0 || value > 65535) return false;
    for (unsigned char ch : host)
        if (ch <= ' ' || ch == 0x7f) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

awaitable<void> http(Shared c, char first) {
    std::string head(1, first);
    std::error_code error;
    // The read may go past the blank line; size counts only up to and including it. A head that
    // fills 8192 bytes without one ends in not_found.
    auto size = co_await asio::async_read_until(c->client, asio::dynamic_buffer(head, maxRequestHead), "\r\n\r\n",
                                                withError(error));
    if (error) {
        if (error == asio::error::not_found) co_await refuseHttp(c, "431 Request Header Fields Too Large");
        co_return;
    }
    std::string early = head.substr(size);  // bytes the client sent ahead of our answer
    auto line = head.substr(0, head.find("\r\n"));
    auto firstSpace = line.find(' ');
    auto secondSpace = firstSpace == std::string::npos ? firstSpace : line.find(' ', firstSpace + 1);
    // Exactly two spaces are required: in "CONNECT a:443 HTTP/1.1" they are at 7 and 13, which
    // leaves the five characters "a:443" as the target. A missing first space carries npos into
    // secondSpace.
    if (secondSpace == std::string::npos || line.find(' ', secondSpace + 1) != std::string::npos ||
        !line.substr(secondSpace + 1).starts_with("HTTP/1.")) {
        co_await refuseHttp(c, "400 Bad Request");
        co_return;
    }
    if (line.substr(0, firstSpace) != "CONNECT") {
        co_await refuseHttp(c, "501 Not Implemented");
        co_return;
    }
    std::string host;
    std::uint16_t port = 0;
    if (!authority(line.substr(firstSpace + 1, secondSpace - firstSpace - 1), host, port)) {
        co_await refuseHttp(c, "400 Bad Request");
        co_return;
    }
    if (co_await connectTarget(*c, host, port)) {
        co_await refuseHttp(c, "502 Bad Gateway");
        co_return;
    }
    static const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (!co_await writeAll(c->client, established.data(), established.size())) co_return;
    // Must precede relay: these bytes have already left the socket, so the pump would never see
    // them, and later data must not overtake them.
    if (!early.empty() && !co_await writeAll(c->target, early.data(), early.size())) co_return;
    relay(c);
}

awaitable<void> session(tcp::socket socket) {
    auto c = std::make_shared<Connection>(std::move(socket));
    c->deadline.expires_after(handshakeTime);
    // The weak pointer keeps the timer from prolonging the Connection's life; a cancelled wait
    // arrives with an error set and does nothing.
    c->deadline.async_wait([weak = std::weak_ptr<Connection>(c)](std::error_code error) {
        if (auto alive = weak.lock(); alive && !error) alive->abort();
    });
    char first = 0;
    if (!co_await readExactly(c->client, &first, 1)) co_return;
    // SOCKS4 and anything that cannot begin an HTTP method are closed at once.
    if (first == 5)
        co_await socks(c);
    else if (first >= 'A' && first <= 'Z')
        co_await http(c, first);
}

awaitable<void> acceptLoop(tcp::acceptor acceptor) {
    for (;;) {
        std::error_code error;
        auto socket = co_await acceptor.async_accept(withError(error));
        if (error == asio::error::operation_aborted) co_return;
        if (error) {
            // Out of descriptors or the like: wait a little instead of spinning.
            asio::steady_timer pause(acceptor.get_executor(), std::chrono::milliseconds(100));
            co_await pause.async_wait(withError(error));
            continue;
        }
        // Running relays count too, as the number drops only when a Connection is destroyed. From
        // 256 on, a new client is closed without an answer.
        if (activeConnections >= maxConnections) continue;  // closed as it goes out of scope
        socket.set_option(tcp::no_delay(true), error);
        asio::co_spawn(acceptor.get_executor(), session(std::move(socket)), quietly);
    }
}

}  // namespace

void serveMixed(asio::io_context& io, const std::string& address, std::uint16_t port,
                const std::vector<std::pair<std::string, std::string>>& destinations) {
    // The map is common to all listeners, and insert keeps the existing entry when a key is
    // already present.
    redirected.insert(destinations.begin(), destinations.end());
    auto where = (address.find(':') == std::string::npos ? address : "[" + address + "]") + ":" + std::to_string(port);
    try {
        tcp::endpoint endpoint(asio::ip::make_address(address), port);
        tcp::acceptor acceptor(io);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        // Opening, binding and listening happen before the coroutine is spawned, so a port in use
        // reaches the caller as an exception, and clients can queue before io runs.
        acceptor.listen();
        asio::co_spawn(io, acceptLoop(std::move(acceptor)), quietly);
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "listen on " + where);
    }
}

}  // namespace velmor::standin
