#include "LinuxPlatform/Netlink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Process/FileDescriptor.h"

namespace velmor::netlink {
namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// A message received from the kernel: its type, flags and payload (after the netlink header).
struct Message {
    std::uint16_t type = 0;
    std::vector<std::uint8_t> payload;
};

// The kernel answered the request with an error of its own (as opposed to a broken socket).
struct KernelError {
    int code;
};

}  // namespace

class Socket {
public:
    explicit Socket(int protocol = NETLINK_ROUTE) : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol)) {
        if (!fd_) fail("netlink socket");
        sockaddr_nl local{};
        local.nl_family = AF_NETLINK;
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fail("netlink bind");
    }

    // Sends the request (header filled in here) and gathers the answer: every message up to
    // the end of a dump, or the one reply of a plain request. Throws KernelError for an error
    // answer; sets `interrupted` when the kernel's tables changed during a dump.
    std::vector<Message> ask(std::vector<std::uint8_t> request, std::uint16_t type, std::uint16_t flags, bool& interrupted) {
        interrupted = false;
        nlmsghdr header{};
        header.nlmsg_len = static_cast<std::uint32_t>(request.size());
        header.nlmsg_type = type;
        header.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
        header.nlmsg_seq = ++sequence_;
        std::memcpy(request.data(), &header, sizeof header);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        while (::sendto(fd_.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
            if (errno != EINTR) fail("netlink send");

        const bool dump = flags & NLM_F_DUMP;
        std::vector<Message> answer;
        // Grown to each datagram's size as the peek reports it; a small table's answer fits the
        // first page, and pages never written cost a stand-in's start nothing.
        std::vector<std::uint8_t> buffer(4096);
        while (true) {
            // Peek first so that no datagram is ever cut short.
            ssize_t size = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_PEEK | MSG_TRUNC);
            if (size < 0 && errno == EINTR) continue;
            if (size < 0) fail("netlink receive");
            if (static_cast<std::size_t>(size) > buffer.size()) buffer.resize(static_cast<std::size_t>(size));
            size = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
            if (size < 0 && errno == EINTR) continue;
            if (size < 0) fail("netlink receive");

            std::size_t at = 0;
            while (at + sizeof(nlmsghdr) <= static_cast<std::size_t>(size)) {
                nlmsghdr message;
                std::memcpy(&message, buffer.data() + at, sizeof message);
                if (message.nlmsg_len < sizeof(nlmsghdr) || at + message.nlmsg_len > static_cast<std::size_t>(size)) break;
                const std::uint8_t* body = buffer.data() + at + NLMSG_HDRLEN;
                std::size_t bodySize = message.nlmsg_len > NLMSG_HDRLEN ? message.nlmsg_len - NLMSG_HDRLEN : 0;
                at += NLMSG_ALIGN(message.nlmsg_len);
                if (message.nlmsg_seq != sequence_) continue;
                if (message.nlmsg_flags & NLM_F_DUMP_INTR) interrupted = true;
                if (message.nlmsg_type == NLMSG_ERROR) {
                    nlmsgerr error{};
                    std::memcpy(&error, body, std::min(bodySize, sizeof error));
                    if (error.error != 0) throw KernelError{-error.error};
                    return answer;  // an acknowledgement
                }
                if (message.nlmsg_type == NLMSG_DONE) {
                    int error = 0;
                    if (bodySize >= sizeof error) std::memcpy(&error, body, sizeof error);
                    if (error < 0) throw KernelError{-error};
                    return answer;
                }
                answer.push_back(Message{message.nlmsg_type, std::vector<std::uint8_t>(body, body + bodySize)});
                if (!dump) return answer;
            }
        }
    }

private:
    FileDescriptor fd_;
    std::uint32_t sequence_ = 0;
};

namespace {

// A request under construction: room for the netlink header, the fixed body, then attributes.
template <class Body>
std::vector<std::uint8_t> request(const Body& body) {
    std::vector<std::uint8_t> bytes(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(Body)), 0);
    std::memcpy(bytes.data() + NLMSG_HDRLEN, &body, sizeof body);
    return bytes;
}

// A dump of a request, repeated when the kernel reports that its tables changed while it was sent.
std::vector<Message> dumpRequest(Socket& socket, std::uint16_t type, const std::vector<std::uint8_t>& bytes) {
    std::vector<Message> answer;
    for (int attempt = 0; attempt < 5; ++attempt) {
        bool interrupted = false;
        try {
            answer = socket.ask(bytes, type, NLM_F_DUMP, interrupted);
        } catch (KernelError e) {
            errno = e.code;
            fail("netlink dump");
        }
        if (!interrupted) break;
    }
    return answer;
}

template <class Body>
std::vector<Message> dump(Socket& socket, std::uint16_t type, const Body& body) {
    return dumpRequest(socket, type, request(body));
}

// A run of attributes, by type (a later one replaces an earlier).
struct Attributes {
    Attributes(const std::uint8_t* data, std::size_t size) {
        forEachAttribute(data, size, [this](std::uint16_t type, const std::uint8_t* value, std::size_t length) {
            if (type >= found.size()) found.resize(type + 1u);
            found[type] = std::vector<std::uint8_t>(value, value + length);
            return true;
        });
    }
    const std::vector<std::uint8_t>* get(std::uint16_t type) const {
        return type < found.size() && found[type] ? &*found[type] : nullptr;
    }
    template <class T>
    std::optional<T> value(std::uint16_t type) const {
        auto data = get(type);
        if (!data || data->size() < sizeof(T)) return std::nullopt;
        T result;
        std::memcpy(&result, data->data(), sizeof result);
        return result;
    }
    std::vector<std::optional<std::vector<std::uint8_t>>> found;
};

template <class Body>
bool readBody(const Message& message, Body& body) {
    if (message.payload.size() < sizeof(Body)) return false;
    std::memcpy(&body, message.payload.data(), sizeof body);
    return true;
}

template <class Body>
Attributes attributesOf(const Message& message) {
    std::size_t offset = NLMSG_ALIGN(sizeof(Body));
    if (message.payload.size() <= offset) return Attributes(nullptr, 0);
    return Attributes(message.payload.data() + offset, message.payload.size() - offset);
}

std::size_t addressSize(int family) { return family == AF_INET6 ? 16 : 4; }

// RTA_VIA carries the gateway's own family (an IPv4 route through an IPv6 neighbour).
void readGateway(const Attributes& attributes, int family, Nexthop& hop) {
    if (auto gateway = attributes.get(RTA_GATEWAY)) {
        hop.gateway = *gateway;
        hop.gatewayFamily = family;
    } else if (auto via = attributes.get(RTA_VIA); via && via->size() >= sizeof(rtvia)) {
        rtvia header;
        std::memcpy(&header, via->data(), sizeof header);
        hop.gatewayFamily = header.rtvia_family;
        hop.gateway.assign(via->begin() + sizeof header, via->end());
    }
}

std::optional<Route> parseRoute(const Message& message) {
    rtmsg header{};
    if (message.type != RTM_NEWROUTE || !readBody(message, header)) return std::nullopt;
    if (header.rtm_family != AF_INET && header.rtm_family != AF_INET6) return std::nullopt;
    auto attributes = attributesOf<rtmsg>(message);
    Route route;
    route.family = header.rtm_family;
    route.table = attributes.value<std::uint32_t>(RTA_TABLE).value_or(header.rtm_table);
    route.type = header.rtm_type;
    route.protocol = header.rtm_protocol;
    route.tos = header.rtm_tos;
    route.prefixLength = header.rtm_dst_len;
    route.flags = header.rtm_flags;
    route.priority = attributes.value<std::uint32_t>(RTA_PRIORITY).value_or(0);
    route.destination.assign(addressSize(route.family), 0);
    // An empty destination attribute holds no bytes (and the vectors may hold no storage).
    if (auto destination = attributes.get(RTA_DST))
        std::copy_n(destination->begin(), std::min(destination->size(), route.destination.size()), route.destination.begin());

    if (auto multipath = attributes.get(RTA_MULTIPATH)) {
        std::size_t at = 0;
        while (at + sizeof(rtnexthop) <= multipath->size()) {
            rtnexthop entry;
            std::memcpy(&entry, multipath->data() + at, sizeof entry);
            if (entry.rtnh_len < sizeof(rtnexthop) || at + entry.rtnh_len > multipath->size()) break;
            Nexthop hop;
            hop.interface = entry.rtnh_ifindex;
            hop.flags = entry.rtnh_flags;
            Attributes inner(multipath->data() + at + RTNH_LENGTH(0), entry.rtnh_len - RTNH_LENGTH(0));
            readGateway(inner, route.family, hop);
            route.nexthops.push_back(std::move(hop));
            at += RTNH_ALIGN(entry.rtnh_len);
        }
    } else if (auto interface = attributes.value<int>(RTA_OIF)) {
        Nexthop hop;
        hop.interface = *interface;
        hop.flags = header.rtm_flags & 0xff;
        readGateway(attributes, route.family, hop);
        route.nexthops.push_back(std::move(hop));
    }
    return route;
}

}  // namespace

Connection::Connection() : socket_(std::make_unique<Socket>()) {}

// Defined here because unique_ptr needs the complete Socket to destroy it.
Connection::~Connection() = default;

std::vector<Link> Connection::links() {
    ifinfomsg body{};
    body.ifi_family = AF_UNSPEC;
    auto bytes = request(body);
    // Without the statistics, which the kernel gathers from every CPU for each interface and
    // which make up most of each answer.
    std::uint32_t filter = RTEXT_FILTER_SKIP_STATS;
    addAttribute(bytes, IFLA_EXT_MASK, &filter, sizeof filter);
    std::vector<Link> result;
    for (const auto& message : dumpRequest(*socket_, RTM_GETLINK, bytes)) {
        ifinfomsg header{};
        if (message.type != RTM_NEWLINK || !readBody(message, header)) continue;
        auto attributes = attributesOf<ifinfomsg>(message);
        Link link;
        link.index = header.ifi_index;
        link.type = header.ifi_type;
        link.flags = header.ifi_flags;
        if (auto name = attributes.get(IFLA_IFNAME)) link.name.assign(name->begin(), std::find(name->begin(), name->end(), 0));
        if (auto address = attributes.get(IFLA_ADDRESS)) link.address = *address;
        link.mtu = attributes.value<std::uint32_t>(IFLA_MTU).value_or(0);
        result.push_back(std::move(link));
    }
    return result;
}

std::vector<Route> Connection::routes(int family) {
    rtmsg body{};
    body.rtm_family = static_cast<unsigned char>(family);
    std::vector<Route> result;
    for (const auto& message : dump(*socket_, RTM_GETROUTE, body))
        if (auto route = parseRoute(message); route && route->family == family && !(route->flags & RTM_F_CLONED))
            result.push_back(std::move(*route));
    return result;
}

std::vector<Rule> Connection::rules(int family) {
    fib_rule_hdr body{};
    body.family = static_cast<unsigned char>(family);
    std::vector<Rule> result;
    for (const auto& message : dump(*socket_, RTM_GETRULE, body)) {
        fib_rule_hdr header{};
        if (message.type != RTM_NEWRULE || !readBody(message, header) || header.family != family) continue;
        auto attributes = attributesOf<fib_rule_hdr>(message);
        Rule rule;
        rule.family = header.family;
        rule.table = attributes.value<std::uint32_t>(FRA_TABLE).value_or(header.table);
        rule.priority = attributes.value<std::uint32_t>(FRA_PRIORITY).value_or(0);
        rule.action = header.action;
        bool condition = header.src_len || header.dst_len || header.tos || attributes.get(FRA_IIFNAME) ||
                         attributes.get(FRA_OIFNAME) || attributes.value<std::uint32_t>(FRA_FWMARK).value_or(0) ||
                         attributes.value<std::uint32_t>(FRA_FWMASK).value_or(0) || attributes.get(FRA_UID_RANGE) ||
                         attributes.value<std::uint8_t>(FRA_IP_PROTO).value_or(0) || attributes.get(FRA_SPORT_RANGE) ||
                         attributes.get(FRA_DPORT_RANGE) || attributes.value<std::uint8_t>(FRA_L3MDEV).value_or(0) ||
                         attributes.get(FRA_TUN_ID) || attributes.get(FRA_FLOW);
        rule.selective = condition && !(header.flags & FIB_RULE_INVERT);
        auto suppress = attributes.value<std::uint32_t>(FRA_SUPPRESS_PREFIXLEN).value_or(0xffffffffu);
        rule.suppressPrefixLength = suppress > 128 ? -1 : static_cast<int>(suppress);
        result.push_back(rule);
    }
    return result;
}

std::vector<Neighbour> Connection::neighbours(int family) {
    ndmsg body{};
    body.ndm_family = static_cast<unsigned char>(family);
    std::vector<Neighbour> result;
    for (const auto& message : dump(*socket_, RTM_GETNEIGH, body)) {
        ndmsg header{};
        if (message.type != RTM_NEWNEIGH || !readBody(message, header) || header.ndm_family != family) continue;
        auto attributes = attributesOf<ndmsg>(message);
        auto address = attributes.get(NDA_DST);
        if (!address || address->size() != addressSize(family)) continue;
        Neighbour neighbour;
        neighbour.family = family;
        neighbour.interface = header.ndm_ifindex;
        neighbour.address = *address;
        if (auto link = attributes.get(NDA_LLADDR)) neighbour.linkAddress = *link;
        neighbour.state = header.ndm_state;
        result.push_back(std::move(neighbour));
    }
    return result;
}

std::vector<Address> Connection::addresses(int family) {
    ifaddrmsg body{};
    body.ifa_family = static_cast<unsigned char>(family);
    std::vector<Address> result;
    for (const auto& message : dump(*socket_, RTM_GETADDR, body)) {
        ifaddrmsg header{};
        if (message.type != RTM_NEWADDR || !readBody(message, header) || header.ifa_family != family) continue;
        auto attributes = attributesOf<ifaddrmsg>(message);
        // IFA_ADDRESS is the peer's address on a point-to-point link; IFA_LOCAL is ours.
        auto address = attributes.get(IFA_LOCAL);
        if (!address) address = attributes.get(IFA_ADDRESS);
        if (!address || address->size() != addressSize(family)) continue;
        Address entry;
        entry.interface = static_cast<int>(header.ifa_index);
        if (auto label = attributes.get(IFA_LABEL)) entry.label.assign(label->begin(), std::find(label->begin(), label->end(), 0));
        entry.address = *address;
        entry.prefixLength = header.ifa_prefixlen;
        result.push_back(std::move(entry));
    }
    return result;
}

std::vector<Link> links() { return Connection().links(); }

void forEachAttribute(const std::uint8_t* data, std::size_t size,
                      const std::function<bool(std::uint16_t, const std::uint8_t*, std::size_t)>& f) {
    std::size_t at = 0;
    while (at + sizeof(rtattr) <= size) {
        rtattr attribute;
        std::memcpy(&attribute, data + at, sizeof attribute);
        if (attribute.rta_len < sizeof(rtattr) || at + attribute.rta_len > size) return;
        if (!f(attribute.rta_type & NLA_TYPE_MASK, data + at + RTA_LENGTH(0), attribute.rta_len - RTA_LENGTH(0))) return;
        at += RTA_ALIGN(attribute.rta_len);
    }
}

void addAttribute(std::vector<std::uint8_t>& bytes, std::uint16_t type, const void* data, std::size_t size) {
    rtattr attribute{};
    attribute.rta_len = static_cast<unsigned short>(RTA_LENGTH(size));
    attribute.rta_type = type;
    std::size_t at = bytes.size();
    bytes.resize(at + RTA_ALIGN(attribute.rta_len), 0);
    std::memcpy(bytes.data() + at, &attribute, sizeof attribute);
    // An empty attribute may come with no data at all: memcpy must never see a null source.
    if (size > 0) std::memcpy(bytes.data() + at + RTA_LENGTH(0), data, size);
}

std::vector<RawMessage> rawDump(int protocol, std::uint16_t type, const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> bytes(NLMSG_HDRLEN, 0);
    bytes.insert(bytes.end(), body.begin(), body.end());
    std::vector<RawMessage> result;
    Socket socket(protocol);
    for (auto& message : dumpRequest(socket, type, bytes)) result.push_back({message.type, std::move(message.payload)});
    return result;
}

std::optional<Route> Connection::lookup(int family, const std::vector<std::uint8_t>& destination, int interface) {
    if (destination.size() != addressSize(family)) return std::nullopt;
    rtmsg body{};
    body.rtm_family = static_cast<unsigned char>(family);
    body.rtm_dst_len = static_cast<unsigned char>(8 * destination.size());
    // The matched table entry itself: without it a scoped IPv4 lookup answers "on link" for
    // any address, route or not.
    body.rtm_flags = RTM_F_FIB_MATCH;
    auto bytes = request(body);
    addAttribute(bytes, RTA_DST, destination.data(), destination.size());
    addAttribute(bytes, RTA_OIF, &interface, sizeof interface);
    bool interrupted = false;
    try {
        for (const auto& message : socket_->ask(std::move(bytes), RTM_GETROUTE, 0, interrupted))
            if (auto route = parseRoute(message)) return route;
    } catch (KernelError) {
    }
    return std::nullopt;
}

}  // namespace velmor::netlink
