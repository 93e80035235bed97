/*
 * Creates a tun interface through ioctl calls and ties its lifetime to one open descriptor. The
 * constructor registers the device first, since the kernel's final name is what the address and
 * flag helpers use to find it. Each helper opens a short-lived socket for its requests, and a
 * failure in any step becomes an exception carrying errno.
 */
#include "TunDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmor::standin {

namespace {

// The kernel's struct in6_ifreq (linux/ipv6.h clashes with the C library's headers).
struct In6Ifreq {
    in6_addr address;
    std::uint32_t prefixLength;
    int interfaceIndex;
};

// Reads errno when called, so nothing that may change it can come between the failed call and this
// one.
[[noreturn]] void fail(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

class Socket {
public:
    explicit Socket(int family) : fd_(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) fail("socket");
    }
    ~Socket() { ::close(fd_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Copies at most 15 bytes of the name; the zeroed struct supplies the terminator.
ifreq request(const std::string& name) {
    ifreq r{};
    std::memcpy(r.ifr_name, name.data(), std::min(name.size(), sizeof r.ifr_name - 1));
    return r;
}

void addIPv4(const std::string& name, const Prefix& prefix) {
    Socket sock(AF_INET);
    auto r = request(name);
    auto* address = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
    address->sin_family = AF_INET;
    std::memcpy(&address->sin_addr, prefix.address.data(), 4);
    if (::ioctl(sock.get(), SIOCSIFADDR, &r) != 0) fail("set the IPv4 address of " + name);
    // The mask applies to an address already set, so it comes second. It needs a fresh request
    // because ifr_addr and ifr_netmask share storage.
    auto mask = request(name);
    auto* netmask = reinterpret_cast<sockaddr_in*>(&mask.ifr_netmask);
    netmask->sin_family = AF_INET;
    // Length 24 shifts by 8 and gives 0xffffff00, or 255.255.255.0. Zero is handled apart because
    // shifting a 32-bit value by 32 is undefined.
    netmask->sin_addr.s_addr = htonl(prefix.length == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix.length));
    if (::ioctl(sock.get(), SIOCSIFNETMASK, &mask) != 0) fail("set the IPv4 netmask of " + name);
}

void addIPv6(const std::string& name, const Prefix& prefix) {
    Socket sock(AF_INET6);
    auto index = ::if_nametoindex(name.c_str());
    if (index == 0) fail("find " + name);
    In6Ifreq r{};
    std::memcpy(&r.address, prefix.address.data(), 16);
    r.prefixLength = static_cast<std::uint32_t>(prefix.length);
    r.interfaceIndex = static_cast<int>(index);
    if (::ioctl(sock.get(), SIOCSIFADDR, &r) != 0) fail("set the IPv6 address of " + name);
}

void bringUp(const std::string& name) {
    Socket sock(AF_INET);
    auto r = request(name);
    // SIOCSIFFLAGS writes the whole flag set, so the current flags are read first and kept.
    if (::ioctl(sock.get(), SIOCGIFFLAGS, &r) != 0) fail("read the flags of " + name);
    r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
    if (::ioctl(sock.get(), SIOCSIFFLAGS, &r) != 0) fail("bring up " + name);
}

}  // namespace

TunDevice::TunDevice(const std::string& name, const std::vector<Prefix>& addresses) {
    fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd_ < 0) fail("open /dev/net/tun");
    try {
        auto r = request(name.empty() ? "utun%d" : name);
        // IFF_TUN_EXCL: never take over a device someone else made.
        r.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_TUN_EXCL;
        if (::ioctl(fd_, TUNSETIFF, &r) != 0) fail("create the tun device " + (name.empty() ? "utunN" : name));
        // The kernel has replaced %d with a number by now, for example utun0.
        name_ = r.ifr_name;
        for (const auto& prefix : addresses) {
            if (prefix.address.size() == 4)
                addIPv4(name_, prefix);
            else
                addIPv6(name_, prefix);
        }
        bringUp(name_);
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

TunDevice::~TunDevice() { ::close(fd_); }

}  // namespace velmor::standin
