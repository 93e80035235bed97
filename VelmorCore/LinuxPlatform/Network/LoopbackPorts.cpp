#include "LinuxPlatform/Network/LoopbackPorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "Process/FileDescriptor.h"

namespace velmor {

namespace {

FileDescriptor tcpSocket() { return FileDescriptor(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)); }

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

LoopbackConnect connectLoopback(std::uint16_t port) {
    auto socket = tcpSocket();
    if (!socket.valid()) return LoopbackConnect::noSocket;
    auto address = loopback(port);
    int r;
    // A signal can interrupt connect, which says nothing about the port, so EINTR repeats the
    // call. Any other error counts as refused, whatever its cause.
    do {
        r = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (r != 0 && errno == EINTR);
    return r == 0 ? LoopbackConnect::accepted : LoopbackConnect::refused;
}

std::optional<std::uint16_t> freeLoopbackPort() {
    auto socket = tcpSocket();
    if (!socket.valid()) return std::nullopt;
    // Port 0 lets the kernel choose; the choice is known only after bind, hence the getsockname
    // below.
    auto address = loopback(0);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return std::nullopt;
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&bound), &length) != 0 || bound.sin_family != AF_INET)
        return std::nullopt;
    std::uint16_t port = ntohs(bound.sin_port);
    if (port == 0) return std::nullopt;
    return port;
}

}  // namespace velmor
