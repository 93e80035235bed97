/*
 * Serves SOCKS5 clients with one accepting thread and one worker thread per connection. run()
 * polls the listener and hands each accepted socket to serve(), which goes through greeting,
 * request and reply and then lets relay() copy bytes both ways. stopping_ tells the polling loops
 * to end, and mutex_ guards the recorded destinations, which workers write while the test reads.
 */
#include "TestSupport/SocksServer.h"

#include <cerrno>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmor::testing {

namespace {

// recv may deliver less than asked, so this loops until the count is reached. End of stream counts
// as failure, and a size of 0 succeeds without reading.
bool readExactly(int fd, void* buffer, std::size_t size) {
    auto* at = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        ssize_t n = ::recv(fd, at, size, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const void* buffer, std::size_t size) {
    auto* at = static_cast<const unsigned char*>(buffer);
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would end
        // the whole test process.
        ssize_t n = ::send(fd, at, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

int listenOnLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    // The port stays 0, so the kernel picks a free one, and getsockname below reads it back.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0)
        throw std::runtime_error("socks: cannot listen");
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

SocksServer::SocksServer(int targetPort, Mode mode) : targetPort_(targetPort), mode_(mode) {
    // Listening comes before the thread: a failure throws with no thread running, and clients can
    // connect as soon as the constructor returns.
    listener_ = listenOnLoopback(port_);
    thread_ = std::thread([this] { run(); });
}

SocksServer::~SocksServer() {
    // The order matters: once the accepting thread is joined workers_ no longer grows and can be
    // walked, and the listener is closed after the thread that polls it has ended.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& worker : workers_) worker.join();
    ::close(listener_);
}

std::vector<std::string> SocksServer::destinations() const {
    std::lock_guard lock(mutex_);
    return destinations_;
}

void SocksServer::run() {
    while (!stopping_) {
        pollfd p{listener_, POLLIN, 0};
        // The 20 ms timeout bounds how long a stop request goes unseen.
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        // Only this thread adds workers, so the vector needs no lock. The worker closes fd after
        // serve() returns, whichever way it left, so serve() must not close it.
        workers_.emplace_back([this, fd] {
            serve(fd);
            ::close(fd);
        });
    }
}

void SocksServer::serve(int fd) {
    if (mode_ == Mode::stall) {
        while (!stopping_) {
            pollfd p{fd, POLLIN, 0};
            // Input is read and dropped so that a client hanging up is noticed and the worker ends
            // before the server stops.
            if (::poll(&p, 1, 20) > 0) {
                char drop[256];
                if (::recv(fd, drop, sizeof drop, 0) <= 0) return;
            }
        }
        return;
    }
    unsigned char greeting[2];
    if (!readExactly(fd, greeting, 2) || greeting[0] != 5) return;
    // The second greeting byte counts the methods that follow: 05 01 00 offers one. They are read
    // to get past them, and the answer is method 0 whatever they were.
    std::string methods(greeting[1], '\0');
    if (!readExactly(fd, methods.data(), methods.size())) return;
    const unsigned char noAuthentication[2] = {5, 0};
    if (!writeAll(fd, noAuthentication, 2)) return;

    unsigned char request[4];
    // Byte 1 is the command, with 1 for CONNECT; byte 3 is the address type that selects the
    // branch below.
    if (!readExactly(fd, request, 4) || request[0] != 5 || request[1] != 1) return;
    std::string host;
    if (request[3] == 1) {
        unsigned char ip[4];
        if (!readExactly(fd, ip, 4)) return;
        char text[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, ip, text, sizeof text);
        host = text;
    } else if (request[3] == 3) {
        unsigned char length;
        if (!readExactly(fd, &length, 1)) return;
        host.resize(length);
        if (!readExactly(fd, host.data(), length)) return;
    } else {
        // Other address types, IPv6 among them, end the connection without a reply.
        return;
    }
    unsigned char portBytes[2];
    if (!readExactly(fd, portBytes, 2)) return;
    {
        std::lock_guard lock(mutex_);
        // The port arrives high byte first: 0x01 0xBB gives 256 + 187 = 443. Recorded before the
        // mode is looked at, so refused requests show up too.
        destinations_.push_back(host + ":" + std::to_string(portBytes[0] << 8 | portBytes[1]));
    }

    // Version 5, status 0 for success, a reserved byte, type IPv4, then a zero address and port.
    // Setting byte 1 to 5 makes it "connection refused".
    unsigned char reply[10] = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    if (mode_ == Mode::refuse) {
        reply[1] = 5;
        writeAll(fd, reply, sizeof reply);
        return;
    }
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    target.sin_port = htons(static_cast<std::uint16_t>(targetPort_));
    if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        reply[1] = 5;
        writeAll(fd, reply, sizeof reply);
        if (server >= 0) ::close(server);
        return;
    }
    // Success is reported only once the target is connected, so the client may send at once.
    if (writeAll(fd, reply, sizeof reply)) relay(fd, server);
    ::close(server);
}

void SocksServer::relay(int client, int server) {
    char buffer[65536];
    while (!stopping_) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(p, 2, 20) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors also go on to recv, whose result of 0 or less ends the relay;
            // skipping them would leave poll returning at once in a busy loop.
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            int from = i == 0 ? client : server;
            int to = i == 0 ? server : client;
            ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n <= 0 || !writeAll(to, buffer, static_cast<std::size_t>(n))) return;
        }
    }
}

}  // namespace velmor::testing
