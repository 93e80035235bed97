/*
 * Wraps the C netlink calls in owning C++ objects and turns their failures into std::system_error.
 * A Connection holds one Socket, whose struct carries the descriptor, the buffers and the last
 * failure from one request to the next. Reads fill a C list or the socket's answer buffer, and the
 * entries are copied into vectors before that memory is freed.
 */
#include "LinuxPlatform/Netlink/Netlink.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <system_error>

#include "LinuxPlatform/Netlink/NetlinkSocket.h"
#include "LinuxPlatform/Netlink/RouteNetlink.h"

namespace velmor::netlink {
namespace {

[[noreturn]] void fail(const velmor_failure& failure) {
    throw std::system_error(failure.code, std::generic_category(), failure.step ? failure.step : "netlink");
}

// A list the C reader fills, freed with the scope.
struct List : velmor_list {
    List() : velmor_list{} {}
    ~List() { velmor_free_list(this); }
    List(const List&) = delete;
    List& operator=(const List&) = delete;
    template <class T>
    const T* begin() const { return static_cast<const T*>(items); }
};

}  // namespace

class Socket {
public:
    // When opening fails the constructor throws, so the destructor never runs: velmor_netlink_open
    // has closed its own descriptor by then, and `failure` can still be read.
    explicit Socket(int protocol) {
        if (!velmor_netlink_open(&socket_, protocol)) fail(socket_.failure);
    }
    ~Socket() { velmor_netlink_close(&socket_); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    velmor_netlink* get() { return &socket_; }

private:
    velmor_netlink socket_;
};

Connection::Connection() : socket_(std::make_unique<Socket>(NETLINK_ROUTE)) {}

// Defined here because unique_ptr can delete a Socket only where the class is complete; the header
// merely declares it.
Connection::~Connection() = default;

std::vector<Link> Connection::links() {
    List list;
    if (!velmor_read_links(socket_->get(), &list)) fail(socket_->get()->failure);
    std::vector<Link> result;
    result.reserve(list.count);
    for (auto* link = list.begin<velmor_link>(); link != list.begin<velmor_link>() + list.count; ++link)
        result.push_back(Link{link->index, link->name, link->type, link->flags, link->mtu,
                              std::vector<std::uint8_t>(link->address, link->address + link->address_size)});
    return result;
}

std::vector<Address> Connection::addresses(int family) {
    List list;
    if (!velmor_read_addresses(socket_->get(), family, &list)) fail(socket_->get()->failure);
    std::vector<Address> result;
    result.reserve(list.count);
    auto size = velmor_address_size(family);
    for (auto* entry = list.begin<velmor_address>(); entry != list.begin<velmor_address>() + list.count; ++entry)
        result.push_back(Address{entry->interface, entry->label,
                                 std::vector<std::uint8_t>(entry->address, entry->address + size), entry->prefix_length});
    return result;
}

std::vector<Link> links() { return Connection().links(); }

void forEachAttribute(const std::uint8_t* data, std::size_t size,
                      const std::function<bool(std::uint16_t, const std::uint8_t*, std::size_t)>& f) {
    std::size_t at = 0;
    std::uint16_t type;
    const unsigned char* value;
    std::size_t length;
    while (velmor_next_attribute(data, size, &at, &type, &value, &length))
        if (!f(type, value, length)) return;
}

void addAttribute(std::vector<std::uint8_t>& bytes, std::uint16_t type, const void* data, std::size_t size) {
    std::size_t at = bytes.size();
    // Checked before the resize, so `bytes` is unchanged on a throw: at most 65531 data bytes fit
    // beside the 4-byte header in a 16-bit length.
    if (size > 0xffff - RTA_LENGTH(0)) throw std::length_error("netlink attribute too long");
    // Makes exactly the room the C call below needs, padding included: 5 data bytes take 12. The
    // resize may move the array, so `data` must not point into it.
    bytes.resize(at + RTA_ALIGN(RTA_LENGTH(size)));
    velmor_add_attribute(bytes.data(), bytes.size(), &at, type, data, size);
}

std::vector<RawMessage> rawDump(int protocol, std::uint16_t type, const std::vector<std::uint8_t>& body) {
    // Leaves 16 bytes in front for the netlink header, which the exchange fills in.
    std::vector<std::uint8_t> bytes(NLMSG_HDRLEN, 0);
    bytes.insert(bytes.end(), body.begin(), body.end());
    Socket socket(protocol);
    if (!velmor_netlink_dump(socket.get(), type, bytes.data(), bytes.size())) fail(socket.get()->failure);
    std::vector<RawMessage> result;
    velmor_message message;
    // The payload points into the socket's answer buffer, which is freed on return, hence the
    // copy.
    for (std::size_t at = 0; velmor_netlink_next(socket.get(), &at, &message);)
        result.push_back({message.type, std::vector<std::uint8_t>(message.payload, message.payload + message.size)});
    return result;
}

}  // namespace velmor::netlink
