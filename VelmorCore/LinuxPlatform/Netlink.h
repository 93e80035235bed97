#pragma once

// The kernel's interfaces, routes, policy rules and neighbours, asked over a raw NETLINK_ROUTE
// socket. Everything is read in the calling thread's network namespace.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

struct Nexthop {
    int interface = 0;
    // Empty for a network reached directly on the interface.
    std::vector<std::uint8_t> gateway;
    int gatewayFamily = 0;
    unsigned flags = 0;  // RTNH_F_*
};

struct Route {
    int family = 0;
    std::uint32_t table = 0;
    std::uint8_t type = 0;      // RTN_*
    std::uint8_t protocol = 0;  // RTPROT_*
    std::uint8_t tos = 0;
    std::uint8_t prefixLength = 0;
    // Always the family's full size; zeros for a default route.
    std::vector<std::uint8_t> destination;
    std::uint32_t priority = 0;  // the metric
    unsigned flags = 0;          // RTM_F_*
    // One entry for a plain route, several for a multipath route.
    std::vector<Nexthop> nexthops;
};

struct Rule {
    int family = 0;
    std::uint32_t table = 0;
    std::uint32_t priority = 0;
    std::uint8_t action = 0;  // FR_ACT_*
    // The rule picks out only some traffic (by source, destination, interface, mark, user,
    // port...). A rule whose only condition is negated ("not fwmark") still takes nearly all.
    bool selective = false;
    // Routes of this prefix length or shorter are passed over by the rule; -1 when unset.
    int suppressPrefixLength = -1;
};

struct Neighbour {
    int family = 0;
    int interface = 0;
    std::vector<std::uint8_t> address;
    // Empty while unresolved.
    std::vector<std::uint8_t> linkAddress;
    std::uint16_t state = 0;  // NUD_*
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

// One NETLINK_ROUTE socket for a run of requests: a program that asks several in a row (a
// stand-in listing every table) opens and closes it once. Belongs to the network namespace of
// the thread that made it; one thread uses it at a time.
class Connection {
public:
    // Throws std::system_error when no socket can be made.
    Connection();
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Each of these throws std::system_error when the kernel cannot be asked.
    std::vector<Link> links();
    // Routes of every table (including local), cloned entries left out.
    std::vector<Route> routes(int family);
    std::vector<Rule> rules(int family);
    std::vector<Neighbour> neighbours(int family);
    std::vector<Address> addresses(int family);
    // The table entry the kernel matches for `destination` when the traffic must leave through
    // the interface `interface`; none when no route through it exists. The kernel's on-link
    // guess for scoped lookups does not count as a route.
    std::optional<Route> lookup(int family, const std::vector<std::uint8_t>& destination, int interface);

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
