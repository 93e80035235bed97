#pragma once

// The kernel's interfaces and addresses, and raw dumps over netlink sockets of any protocol, for
// the C++ side: a thin layer over the C netlink reader the tool stand-ins are built from.
// Everything is read in the calling thread's network namespace.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmor::netlink {

struct Link {
    int index = 0;
    std::string name;
    unsigned short type = 0;  // ARPHRD_*
    unsigned flags = 0;       // IFF_*
    unsigned mtu = 0;
    std::vector<std::uint8_t> address;
};

struct Address {
    int interface = 0;
    // The address's label: the interface's name, or a name of its own ("en0:1"); IPv6
    // addresses carry none.
    std::string label;
    // The local address (for a point-to-point link, this side's).
    std::vector<std::uint8_t> address;
    std::uint8_t prefixLength = 0;
};

class Socket;

// One NETLINK_ROUTE socket for a run of requests. Belongs to the network namespace of the thread
// that made it; one thread uses it at a time.
class Connection {
public:
    // Throws std::system_error when no socket can be made.
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Each of these throws std::system_error when the kernel cannot be asked.
    std::vector<Link> links();
    std::vector<Address> addresses(int family);

private:
    std::unique_ptr<Socket> socket_;
};

// The links, over a socket of its own.
std::vector<Link> links();

// One message of a raw dump: its type and its payload (everything after the netlink header).
struct RawMessage {
    std::uint16_t type = 0;
    std::vector<std::uint8_t> payload;
};

// A dump over a netlink socket of any protocol (NETLINK_NETFILTER, ...); `body` is the request
// after its netlink header. Repeated when the kernel reports a change during the dump.
std::vector<RawMessage> rawDump(int protocol, std::uint16_t type, const std::vector<std::uint8_t>& body);

// Calls f(type, data, size) for each whole attribute of a run (what follows a message's fixed
// header), in order, the type without its flag bits, until f returns false.
void forEachAttribute(const std::uint8_t* data, std::size_t size,
                      const std::function<bool(std::uint16_t, const std::uint8_t*, std::size_t)>& f);

// Appends an attribute (its header, the data and the padding) to a request.
void addAttribute(std::vector<std::uint8_t>& bytes, std::uint16_t type, const void* data, std::size_t size);

}  // namespace velmor::netlink
