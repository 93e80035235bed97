// The pfctl stand-in, run as root inside network namespaces of the test's own: every call goes
// through a wrapper that refuses to start anywhere else, with the state file in a temporary folder.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LinuxPlatform/Netlink/Netlink.h"
#include "LinuxPlatform/PacketFilter/PfTranslator.h"
#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Network/Network.h"
#include "Process/ChildProcess.h"
#include "Protection/PacketFilter.h"
#include "Protection/PfctlRunner.h"
#include "Protection/Protection.h"
#include "Support/Failure.h"
#include "TestSupport/NetNamespace.h"
#include "TestSupport/ProcessUsage.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

using testing::NetNamespace;

const std::string A(PacketFilter::anchor);
constexpr std::uint32_t group = 1234567;
const std::string outside = "203.0.113.2";  // not a local range: only the tunnel's group gets there
const std::string local = "192.168.77.2";
const std::string guarded = "10.77.0.2";  // inside a local range, but a protected network

class Socket {
public:
    explicit Socket(int fd = -1) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket(const Socket&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

struct Endpoint {
    sockaddr_storage storage{};
    socklen_t size = 0;
    int family() const { return storage.ss_family; }
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

Endpoint endpoint(const std::string& address, int port) {
    Endpoint e;
    auto port16 = htons(static_cast<std::uint16_t>(port));
    if (address.find(':') != std::string::npos) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&e.storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = port16;
        ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
        e.size = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&e.storage);
        a->sin_family = AF_INET;
        a->sin_port = port16;
        ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
        e.size = sizeof *a;
    }
    return e;
}

// A bound socket inside `ns` (listening, for TCP).
Socket bound(const NetNamespace& ns, const std::string& address, int port, int type) {
    return ns.within([&] {
        auto a = endpoint(address, port);
        Socket s(::socket(a.family(), type | SOCK_CLOEXEC, 0));
        int on = 1;
        ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(s.get(), a.get(), a.size) != 0) throw std::runtime_error("bind failed");
        if (type == SOCK_STREAM && ::listen(s.get(), 64) != 0) throw std::runtime_error("listen failed");
        return s;
    });
}

// Runs `body` in a fresh process inside `ns` whose group is `gid`; whether it exits with 0.
template <class F>
bool inChild(const NetNamespace& ns, gid_t gid, F body, uid_t uid = 0) {
    return ns.within([&] {
        pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            if (::setgid(gid) != 0) ::_exit(3);
            if (uid != 0 && ::setuid(uid) != 0) ::_exit(3);
            ::_exit(body() ? 0 : 1);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    });
}

// Whether a TCP connection from `ns` gets through, optionally from the source address `from`.
bool connects(const NetNamespace& ns, const std::string& address, int port, gid_t gid = 0,
              const std::string& from = "", uid_t uid = 0) {
    return inChild(
        ns, gid,
        [&] {
            auto a = endpoint(address, port);
            int s = ::socket(a.family(), SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (!from.empty()) {
                auto source = endpoint(from, 0);
                if (::bind(s, source.get(), source.size) != 0) return false;
            }
            if (::connect(s, a.get(), a.size) != 0 && errno != EINPROGRESS) return false;
            pollfd p{s, POLLOUT, 0};
            if (::poll(&p, 1, 500) != 1) return false;
            int error = 0;
            socklen_t size = sizeof error;
            ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size);
            return error == 0;
        },
        uid);
}

// Sends one datagram of `size` bytes from `fromPort`, its socket first given to `shape`, and
// reports whether the bound receiver got it.
bool datagramArrives(const NetNamespace& ns, const Socket& receiver, const std::string& address, int fromPort,
                     int toPort, std::size_t size = 1, const std::function<bool(int)>& shape = {}) {
    inChild(ns, 0, [&] {
        auto to = endpoint(address, toPort);
        int s = ::socket(to.family(), SOCK_DGRAM, 0);
        auto from = endpoint(to.family() == AF_INET6 ? "::" : "0.0.0.0", fromPort);
        if (::bind(s, from.get(), from.size) != 0) return false;
        if (shape && !shape(s)) return false;
        std::string payload(size, 'x');
        return ::sendto(s, payload.data(), payload.size(), 0, to.get(), to.size) == static_cast<ssize_t>(size);
    });
    pollfd p{receiver.get(), POLLIN, 0};
    if (::poll(&p, 1, 500) != 1) return false;
    char byte;
    return ::recv(receiver.get(), &byte, 1, 0) == 1;
}

// The first datagram over a fresh link: IPv6 on a new veth is ready only once the kernel's link
// watch has seen its carrier, which under load takes a second or more, and a datagram sent before
// is lost. Tried until one arrives; what comes late is drained, so later checks see only their own.
bool firstDatagramArrives(const NetNamespace& ns, const Socket& receiver, const std::string& address, int fromPort,
                          int toPort, std::size_t size, const std::function<bool(int)>& shape) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (!datagramArrives(ns, receiver, address, fromPort, toPort, size, shape)) continue;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        char byte;
        while (::recv(receiver.get(), &byte, 1, MSG_DONTWAIT) >= 0) {
        }
        return true;
    }
    return false;
}

std::string kernelNamespace(const std::string& name) {
    struct stat s {};
    if (::stat(("/run/netns/" + name).c_str(), &s) != 0) throw std::runtime_error("no namespace " + name);
    return "net:[" + std::to_string(s.st_ino) + "]";
}

class PfctlStandIn : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root for network namespaces and nftables";
        home.emplace("pf");
        peer.emplace("pfpeer");
        home->addVeth("en0", *peer, "p0");
        for (const char* net : {"203.0.113", "192.168.77", "10.77.0"}) {
            home->addAddress("en0", std::string(net) + ".1/24");
            peer->addAddress("p0", std::string(net) + ".2/24");
        }
        Platform p = platform();
        p.pfctl = dir.write("pfctl",
                            "#!/bin/sh\n"
                            "[ \"$(readlink /proc/self/ns/net)\" = \"" + kernelNamespace(home->name()) +
                                "\" ] || { echo 'pfctl outside the test namespace' >&2; exit 97; }\n"
                                "VELMOR_PFCTL_STATE=" + dir.file("state") + " exec " + testing::standInDir() +
                                "/pfctl \"$@\"\n",
                            0755);
        override.emplace(p);
        for (const auto& address : {outside, local, guarded}) {
            listeners.push_back(bound(*peer, address, 8080, SOCK_STREAM));
        }
        listeners.push_back(bound(*peer, local, 53, SOCK_STREAM));
        listeners.push_back(bound(*home, "127.0.0.1", 8080, SOCK_STREAM));
        text = PacketFilter::rules(Protection(ProtectionMode::strict, {}, {"10.77.0.0/24"}), Network{}, std::nullopt,
                                   group);
    }

    std::string pfctl(const std::vector<std::string>& arguments, const std::optional<std::string>& input = {}) {
        return home->within([&] { return PfctlRunner{}(arguments, input); });
    }
    PacketFilter filter() { return PacketFilter(group, dir.file("token"), PfctlRunner{}); }
    void install(PacketFilter& f) { home->within([&] { f.install(text); }); }
    void remove(PacketFilter& f) { home->within([&] { f.remove(); }); }

    testing::TempDir dir;
    std::optional<NetNamespace> home, peer;
    std::optional<PlatformOverride> override;
    std::vector<Socket> listeners;
    std::string text;
};

TEST_F(PfctlStandIn, EnforcesTheAnchorUntilItIsFlushed) {
    ASSERT_TRUE(connects(*home, outside, 8080));
    auto f = filter();
    install(f);

    EXPECT_FALSE(connects(*home, outside, 8080));
    EXPECT_FALSE(connects(*home, outside, 8080, group + 1));
    EXPECT_TRUE(connects(*home, outside, 8080, group));
    // The group passes only with root as the owner, as the tunnel runs.
    EXPECT_FALSE(connects(*home, outside, 8080, group, "", 65534));
    EXPECT_TRUE(connects(*home, "127.0.0.1", 8080));
    EXPECT_TRUE(connects(*home, local, 8080));
    // DNS and the protected network are for the tunnel's group only, local range or not.
    EXPECT_FALSE(connects(*home, local, 53));
    EXPECT_FALSE(connects(*home, guarded, 8080));
    EXPECT_TRUE(connects(*home, guarded, 8080, group));

    auto listing = pfctl({"-a", A, "-sr"});
    EXPECT_EQ(listing, text);
    EXPECT_NE(pfctl({"-s", "info"}).find("Status: Enabled"), std::string::npos);
    struct stat s {};
    ASSERT_EQ(::stat(dir.file("state").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u);

    remove(f);
    EXPECT_TRUE(connects(*home, outside, 8080));
    EXPECT_TRUE(connects(*home, guarded, 8080));
    EXPECT_EQ(pfctl({"-a", A, "-sr"}), "");
    EXPECT_NE(pfctl({"-s", "info"}).find("Status: Disabled"), std::string::npos);
    EXPECT_EQ(home->run({platform().nft, "list", "ruleset"}).output, "");
}

TEST_F(PfctlStandIn, DhcpLeavesButOtherDatagramsDoNot) {
    auto server = bound(*peer, outside, 67, SOCK_DGRAM);
    auto other = bound(*peer, outside, 69, SOCK_DGRAM);
    auto f = filter();
    install(f);
    EXPECT_TRUE(datagramArrives(*home, server, outside, 68, 67));
    EXPECT_FALSE(datagramArrives(*home, other, outside, 70, 69));
    remove(f);
}

TEST_F(PfctlStandIn, Ipv6IsHeldTheSameWay) {
    // 2001:db8::/32 is documentation space, no local range: only tagged traffic gets there.
    const std::string far6 = "2001:db8:77::2", near6 = "2001:db8:77::1", local6 = "fd77::2";
    home->addAddress("en0", near6 + "/64");
    home->addAddress("en0", "fd77::1/64");
    peer->addAddress("p0", far6 + "/64");
    peer->addAddress("p0", local6 + "/64");
    auto far = bound(*peer, far6, 8080, SOCK_STREAM);
    auto ula = bound(*peer, local6, 8080, SOCK_STREAM);
    auto loopback = bound(*home, "::1", 8080, SOCK_STREAM);
    auto dhcp = bound(*peer, far6, 547, SOCK_DGRAM);
    auto other = bound(*peer, far6, 549, SOCK_DGRAM);
    ASSERT_TRUE(connects(*home, far6, 8080));
    auto f = filter();
    install(f);

    EXPECT_FALSE(connects(*home, far6, 8080));
    EXPECT_TRUE(connects(*home, far6, 8080, group));
    EXPECT_TRUE(connects(*home, "::1", 8080));
    EXPECT_TRUE(connects(*home, local6, 8080));
    EXPECT_TRUE(datagramArrives(*home, dhcp, far6, 546, 547));
    EXPECT_FALSE(datagramArrives(*home, other, far6, 548, 549));

    // The neighbour advertisement that answers the peer's solicitation leaves untagged by owner.
    peer->ip("-6 neigh flush dev p0");
    peer->within([&] {
        Socket s(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        auto to = endpoint(near6, 9);
        ::sendto(s.get(), "x", 1, 0, to.get(), to.size);
    });
    bool learned = false;
    for (int i = 0; i < 20 && !learned; ++i) {
        ::usleep(100000);
        learned = peer->run({platform().ip, "-6", "neigh", "show", near6, "dev", "p0"}).output.find("lladdr") !=
                  std::string::npos;
    }
    EXPECT_TRUE(learned);

    remove(f);
    EXPECT_TRUE(connects(*home, far6, 8080));
}

TEST_F(PfctlStandIn, RoutedTrafficIsHeldLikeOwnTraffic) {
    // A machine on a private network behind this one (answers to it leave as local traffic),
    // and the tunnel as a link to the far end of the tunnel.
    NetNamespace client("pfclient"), tunnelEnd("pftunnel");
    client.addVeth("c0", *home, "lan0");
    client.addAddress("c0", "172.16.50.2/24");
    home->addAddress("lan0", "172.16.50.1/24");
    client.addRoute("default via 172.16.50.1 dev c0");
    peer->addRoute("172.16.50.0/24 via 203.0.113.1 dev p0");
    home->addVeth("utun7", tunnelEnd, "t0");
    home->addAddress("utun7", std::string(Network::tun4) + "/30");
    tunnelEnd.addAddress("t0", "198.18.42.2/30");
    tunnelEnd.addRoute("default via 198.18.42.1 dev t0");
    auto tunnelServer = bound(tunnelEnd, "198.18.42.2", 8080, SOCK_STREAM);
    ASSERT_EQ(home->run({"/bin/sh", "-c", "echo 1 >/proc/sys/net/ipv4/ip_forward"}).status, 0);
    // Routed traffic enters the tunnel with the tunnel's own address, as pf sees it after NAT.
    const auto& nft = platform().nft;
    ASSERT_EQ(home->run({nft, "add table ip sharing"}).status, 0);
    ASSERT_EQ(home->run({nft, "add chain ip sharing post { type nat hook postrouting priority srcnat; }"}).status, 0);
    ASSERT_EQ(home->run({nft, "add rule ip sharing post iifname lan0 oifname utun7 masquerade"}).status, 0);
    text = PacketFilter::rules(Protection(ProtectionMode::strict, {}, {}), Network{}, "utun7", group);
    ASSERT_TRUE(connects(client, outside, 8080));
    ASSERT_TRUE(connects(client, "198.18.42.2", 8080));
    ASSERT_TRUE(connects(*home, "198.18.42.2", 8080, 0, "203.0.113.1"));
    auto f = filter();
    install(f);

    EXPECT_FALSE(connects(client, outside, 8080));
    EXPECT_TRUE(connects(client, local, 8080));
    EXPECT_TRUE(connects(client, "198.18.42.2", 8080));
    EXPECT_TRUE(connects(*home, "198.18.42.2", 8080));
    // On the tunnel only its own address passes.
    EXPECT_FALSE(connects(*home, "198.18.42.2", 8080, 0, "203.0.113.1"));

    remove(f);
    EXPECT_TRUE(connects(client, outside, 8080));
}

TEST_F(PfctlStandIn, RoutedFragmentsAreHeldOneByOne) {
    // Without connection tracking this router forwards fragments as they come: only the first
    // carries the ports, the others are judged by their addresses alone.
    NetNamespace client("pffrag");
    client.addVeth("c0", *home, "lan0");
    client.addAddress("c0", "172.16.50.2/24");
    home->addAddress("lan0", "172.16.50.1/24");
    client.addRoute("default via 172.16.50.1 dev c0");
    peer->addRoute("172.16.50.0/24 via 192.168.77.1 dev p0");
    ASSERT_EQ(home->run({"/bin/sh", "-c", "echo 1 >/proc/sys/net/ipv4/ip_forward"}).status, 0);
    auto dns = bound(*peer, local, 53, SOCK_DGRAM);
    auto other = bound(*peer, local, 54, SOCK_DGRAM);
    auto far = bound(*peer, outside, 54, SOCK_DGRAM);
    ASSERT_TRUE(datagramArrives(client, dns, local, 5300, 53, 3000));
    ASSERT_TRUE(datagramArrives(client, far, outside, 5400, 54, 3000));
    auto f = filter();
    install(f);

    EXPECT_FALSE(datagramArrives(client, dns, local, 5300, 53, 3000));
    EXPECT_TRUE(datagramArrives(client, other, local, 5400, 54, 3000));
    EXPECT_FALSE(datagramArrives(client, far, outside, 5400, 54, 3000));
    remove(f);
}

TEST_F(PfctlStandIn, WorkRoutesAndPeersPass) {
    // A corporate link whose routes lie outside every local range, and a peer out on en0.
    NetNamespace office("pfoffice");
    home->addVeth("ipsec0", office, "w0");
    home->addAddress("ipsec0", "198.51.100.1/24");
    office.addAddress("w0", "198.51.100.2/24");
    auto server = bound(office, "198.51.100.2", 8080, SOCK_STREAM);
    Network network;
    network.routes.workRoutes = {{"ipsec0", {"198.51.100.0/24"}}};
    text = PacketFilter::rules(Protection(ProtectionMode::strict, {}, {}), network, std::nullopt, group, {outside});
    auto f = filter();
    install(f);

    EXPECT_TRUE(connects(*home, "198.51.100.2", 8080, 65534, "", 65534));
    EXPECT_TRUE(connects(*home, outside, 8080));
    // The peer is for root's processes only.
    EXPECT_FALSE(connects(*home, outside, 8080, 65534, "", 65534));
    remove(f);
}

TEST_F(PfctlStandIn, ConnectionOpenedBeforeTheAnchorIsCut) {
    auto client = home->within([&] {
        auto a = endpoint(outside, 8080);
        Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        timeval limit{2, 0};
        ::setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        if (::connect(s.get(), a.get(), a.size) != 0) throw std::runtime_error("connect failed");
        return s;
    });
    Socket server(::accept4(listeners[0].get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(server.get(), 0);
    auto f = filter();
    install(f);

    // Nothing of the connection's past lets its next segment through.
    ASSERT_EQ(::send(client.get(), "x", 1, MSG_NOSIGNAL), 1);
    pollfd p{server.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 700), 0);
    remove(f);
    // Sent again once the rules are gone.
    EXPECT_EQ(::poll(&p, 1, 5000), 1);
}

// A datagram's form on the wire: how large (fragmented above the link's 1500 bytes) and which
// options or extension headers stand before its UDP header.
struct Shape {
    std::string name;
    std::string address;
    std::size_t size;
    std::function<bool(int)> prepare;
};

void PrintTo(const Shape& s, std::ostream* os) { *os << s.name; }

bool socketOption(int s, int level, int name, std::vector<unsigned char> value) {
    return ::setsockopt(s, level, name, value.data(), static_cast<socklen_t>(value.size())) == 0;
}

// Three no-ops and the end of the list.
bool ipOptions(int s) { return socketOption(s, IPPROTO_IP, IP_OPTIONS, {IPOPT_NOP, IPOPT_NOP, IPOPT_NOP, IPOPT_END}); }
// One 8-byte header of padding.
bool destinationOptions(int s) { return socketOption(s, IPPROTO_IPV6, IPV6_DSTOPTS, {0, 0, 1, 4, 0, 0, 0, 0}); }
bool hopByHopOptions(int s) { return socketOption(s, IPPROTO_IPV6, IPV6_HOPOPTS, {0, 0, 1, 4, 0, 0, 0, 0}); }

class DatagramShape : public PfctlStandIn, public ::testing::WithParamInterface<Shape> {};

TEST_P(DatagramShape, DnsToALocalRangeIsHeldAndOtherPortsPass) {
    home->addAddress("en0", "fd77::1/64");
    peer->addAddress("p0", "fd77::2/64");
    const auto& shape = GetParam();
    auto dns = bound(*peer, shape.address, 53, SOCK_DGRAM);
    auto other = bound(*peer, shape.address, 54, SOCK_DGRAM);
    ASSERT_TRUE(firstDatagramArrives(*home, dns, shape.address, 5300, 53, shape.size, shape.prepare));
    auto f = filter();
    install(f);
    EXPECT_FALSE(datagramArrives(*home, dns, shape.address, 5300, 53, shape.size, shape.prepare));
    EXPECT_TRUE(datagramArrives(*home, other, shape.address, 5400, 54, shape.size, shape.prepare));
    remove(f);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, DatagramShape,
    ::testing::Values(Shape{"Ipv4", local, 1, {}}, Shape{"Ipv4Fragmented", local, 3000, {}},
                      Shape{"Ipv4Options", local, 1, ipOptions}, Shape{"Ipv6", "fd77::2", 1, {}},
                      Shape{"Ipv6Fragmented", "fd77::2", 3000, {}},
                      Shape{"Ipv6DestinationOptions", "fd77::2", 1, destinationOptions},
                      Shape{"Ipv6HopByHop", "fd77::2", 1, hopByHopOptions}),
    [](const auto& info) { return info.param.name; });

// A guest whose frames leave through the uplink without passing this namespace's IP hooks.
struct Guest {
    std::string name;
    // Wires `guest` to the home namespace's uplink en0 and returns the guest's interface.
    std::function<std::string(const NetNamespace& home, const NetNamespace& guest)> attach;
};

void PrintTo(const Guest& g, std::ostream* os) { *os << g.name; }

std::string macvlanChild(const NetNamespace& home, const NetNamespace& guest) {
    home.ip({"link", "add", "mv0", "link", "en0", "type", "macvlan", "mode", "private"});
    home.ip({"link", "set", "mv0", "netns", guest.name()});
    guest.ip("link set dev mv0 up");
    return "mv0";
}

// A macvlan child whose namespace sets every bit of the mark on all it sends, as SO_MARK would
// on each socket: whatever bit a rule might take for its own.
std::string markingMacvlanChild(const NetNamespace& home, const NetNamespace& guest) {
    auto device = macvlanChild(home, guest);
    auto marked = guest.run({platform().nft, "add table inet marks; add chain inet marks out { type filter hook "
                                             "output priority 0; }; add rule inet marks out meta mark set 0xffffffff"});
    if (marked.status != 0) throw std::runtime_error("cannot mark the guest's packets: " + marked.errors);
    return device;
}

// A virtual machine's tap bridged with the uplink; the bridge calls the IP hooks for its frames
// or not (where bridge netfilter is not loaded at all, it never does).
std::string bridged(const NetNamespace& home, const NetNamespace& guest, bool hooks) {
    std::string value = hooks ? "1" : "0";
    auto set = home.run({"/bin/sh", "-c",
                         "for f in /proc/sys/net/bridge/bridge-nf-call-iptables "
                         "/proc/sys/net/bridge/bridge-nf-call-ip6tables; do [ ! -e $f ] || echo " + value +
                             " >$f || exit 1; done"});
    if (set.status != 0) throw std::runtime_error("cannot set the bridge's netfilter calls: " + set.errors);
    home.ip("link add br0 type bridge");
    home.ip("link set dev en0 master br0");
    home.ip("link set dev br0 up");
    guest.addVeth("eth0", home, "vm0");
    home.ip("link set dev vm0 master br0");
    return "eth0";
}

std::string bridgedGuest(const NetNamespace& home, const NetNamespace& guest) { return bridged(home, guest, false); }
std::string bridgedGuestThroughTheHooks(const NetNamespace& home, const NetNamespace& guest) {
    return bridged(home, guest, true);
}

class LinkLayerGuest : public PfctlStandIn, public ::testing::WithParamInterface<Guest> {};

TEST_P(LinkLayerGuest, IsHeldByTheSameRules) {
    NetNamespace guest("pfguest");
    auto device = GetParam().attach(*home, guest);
    for (const char* address : {"203.0.113.9/24", "192.168.77.9/24", "10.77.0.9/24", "2001:db8:77::9/64", "fd77::9/64"})
        guest.addAddress(device, address);
    peer->addAddress("p0", "2001:db8:77::2/64");
    peer->addAddress("p0", "fd77::2/64");
    auto far6 = bound(*peer, "2001:db8:77::2", 8080, SOCK_STREAM);
    auto local6 = bound(*peer, "fd77::2", 8080, SOCK_STREAM);
    ASSERT_TRUE(connects(guest, outside, 8080));
    ASSERT_TRUE(connects(guest, "2001:db8:77::2", 8080));
    auto f = filter();
    install(f);

    EXPECT_FALSE(connects(guest, outside, 8080));
    EXPECT_FALSE(connects(guest, "2001:db8:77::2", 8080));
    // Local ranges pass (so ARP and neighbour discovery do), DNS and the protected network do not.
    EXPECT_TRUE(connects(guest, local, 8080));
    EXPECT_TRUE(connects(guest, "fd77::2", 8080));
    EXPECT_FALSE(connects(guest, local, 53));
    EXPECT_FALSE(connects(guest, guarded, 8080));
    // The tunnel's group is a local owner's; the guest's processes are nobody's here.
    EXPECT_FALSE(connects(guest, outside, 8080, group));

    remove(f);
    EXPECT_TRUE(connects(guest, outside, 8080));
    EXPECT_TRUE(connects(guest, "2001:db8:77::2", 8080));
}

INSTANTIATE_TEST_SUITE_P(Paths, LinkLayerGuest,
                         ::testing::Values(Guest{"MacvlanChild", macvlanChild},
                                           Guest{"MacvlanChildMarkingItsFrames", markingMacvlanChild},
                                           Guest{"BridgedGuest", bridgedGuest},
                                           Guest{"BridgedGuestThroughTheHooks", bridgedGuestThroughTheHooks}),
                         [](const auto& info) { return info.param.name; });

// A UDP datagram written whole, Ethernet header first, on a packet socket of the uplink.
struct RawFrame {
    std::string name;
    std::string to;
    int port;
    // What the sender tells the kernel the frame holds; the frame itself says IPv4.
    std::uint16_t protocol;
    bool bypassQueue;
};

void PrintTo(const RawFrame& f, std::ostream* os) { *os << f.name; }

std::uint16_t ipChecksum(const unsigned char* header, std::size_t size) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2) sum += static_cast<std::uint32_t>(header[i] << 8 | header[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

std::vector<unsigned char> hardwareAddress(const NetNamespace& ns, const std::string& device) {
    for (const auto& link : ns.within([] { return netlink::links(); }))
        if (link.name == device) return link.address;
    throw std::runtime_error("no interface " + device);
}

bool sendRaw(const NetNamespace& home, const NetNamespace& peer, const RawFrame& f) {
    auto to = hardwareAddress(peer, "p0"), from = hardwareAddress(home, "en0");
    std::vector<unsigned char> frame(to.begin(), to.end());
    frame.insert(frame.end(), from.begin(), from.end());
    frame.insert(frame.end(), {0x08, 0x00});
    unsigned char ip[20] = {0x45, 0, 0, 29, 0, 1, 0x40, 0, 64, IPPROTO_UDP};
    ::inet_pton(AF_INET, "203.0.113.1", ip + 12);
    ::inet_pton(AF_INET, f.to.c_str(), ip + 16);
    auto sum = ipChecksum(ip, sizeof ip);
    ip[10] = static_cast<unsigned char>(sum >> 8);
    ip[11] = static_cast<unsigned char>(sum);
    frame.insert(frame.end(), ip, ip + sizeof ip);
    // Ports 7000 and f.port, length 9, no checksum (allowed over IPv4), one byte.
    frame.insert(frame.end(), {0x1b, 0x58, static_cast<unsigned char>(f.port >> 8), static_cast<unsigned char>(f.port),
                               0, 9, 0, 0, 'x'});
    return home.within([&] {
        Socket s(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
        int on = 1;
        if (f.bypassQueue && ::setsockopt(s.get(), SOL_PACKET, PACKET_QDISC_BYPASS, &on, sizeof on) != 0) return false;
        sockaddr_ll link{};
        link.sll_family = AF_PACKET;
        link.sll_ifindex = static_cast<int>(::if_nametoindex("en0"));
        link.sll_protocol = htons(f.protocol);
        link.sll_halen = 6;
        std::copy(to.begin(), to.end(), link.sll_addr);
        return ::sendto(s.get(), frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&link), sizeof link) ==
               static_cast<ssize_t>(frame.size());
    });
}

class PacketSocket : public PfctlStandIn, public ::testing::WithParamInterface<RawFrame> {};

TEST_P(PacketSocket, FrameMeetsTheRules) {
    const auto& f = GetParam();
    auto receiver = bound(*peer, f.to, f.port, SOCK_DGRAM);
    auto arrives = [&] {
        // A drop at the egress hook reaches the sender as an error.
        if (!sendRaw(*home, *peer, f)) return false;
        pollfd p{receiver.get(), POLLIN, 0};
        if (::poll(&p, 1, 500) != 1) return false;
        char byte;
        return ::recv(receiver.get(), &byte, 1, 0) == 1;
    };
    ASSERT_TRUE(arrives());
    auto pf = filter();
    install(pf);
    // Port 54 of a local range passes; anything to the outside is held.
    EXPECT_EQ(arrives(), f.to == local);
    remove(pf);
    EXPECT_TRUE(arrives());
}

INSTANTIATE_TEST_SUITE_P(
    Frames, PacketSocket,
    ::testing::Values(RawFrame{"ToTheOutside", outside, 69, ETH_P_IP, false}, RawFrame{"ToALocalRange", local, 54, ETH_P_IP, false},
                      RawFrame{"ClaimingToBeNoIp", outside, 69, 0x88b5, false},
                      RawFrame{"PastTheQueue", outside, 69, ETH_P_IP, true}),
    [](const auto& info) { return info.param.name; });

// Every frame that reaches an interface of the far side, whatever its stack then makes of it
// (what the far side sends, such as an ICMP error quoting the frame, is not counted).
class FrameWatch {
public:
    FrameWatch(const NetNamespace& ns, const std::string& device)
        : socket_(ns.within([&] {
              Socket s(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
              sockaddr_ll link{};
              link.sll_family = AF_PACKET;
              link.sll_protocol = htons(ETH_P_ALL);
              link.sll_ifindex = static_cast<int>(::if_nametoindex(device.c_str()));
              if (s.get() < 0 || ::bind(s.get(), reinterpret_cast<sockaddr*>(&link), sizeof link) != 0)
                  throw std::runtime_error("cannot watch " + device);
              return s;
          })) {}

    // Whether a frame holding `marker` arrives within half a second.
    bool sees(const std::string& marker) const {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{socket_.get(), POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
            char frame[9000];
            sockaddr_ll from{};
            socklen_t size = sizeof from;
            ssize_t n = ::recvfrom(socket_.get(), frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &size);
            if (n > 0 && from.sll_pkttype != PACKET_OUTGOING &&
                std::string_view(frame, static_cast<std::size_t>(n)).find(marker) != std::string_view::npos)
                return true;
        }
    }

private:
    Socket socket_;
};

using Bytes = std::vector<unsigned char>;

Bytes address(const std::string& text) {
    Bytes bytes(text.find(':') != std::string::npos ? 16 : 4);
    ::inet_pton(bytes.size() == 16 ? AF_INET6 : AF_INET, text.c_str(), bytes.data());
    return bytes;
}

void put16(Bytes& b, std::uint16_t value) {
    b.push_back(static_cast<unsigned char>(value >> 8));
    b.push_back(static_cast<unsigned char>(value));
}

// UDP from port 7000, its length field as given (the checksum left out), then the payload.
Bytes udp(int port, std::uint16_t length, const std::string& payload) {
    Bytes b;
    put16(b, 7000);
    put16(b, static_cast<std::uint16_t>(port));
    put16(b, length);
    put16(b, 0);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

Bytes ipv4(const std::string& from, const std::string& to, const Bytes& datagram) {
    Bytes ip = {0x45, 0, 0, 0, 0, 1, 0x40, 0, 64, IPPROTO_UDP, 0, 0};
    auto length = static_cast<std::uint16_t>(20 + datagram.size());
    ip[2] = static_cast<unsigned char>(length >> 8);
    ip[3] = static_cast<unsigned char>(length);
    for (const auto& a : {address(from), address(to)}) ip.insert(ip.end(), a.begin(), a.end());
    auto sum = ipChecksum(ip.data(), ip.size());
    ip[10] = static_cast<unsigned char>(sum >> 8);
    ip[11] = static_cast<unsigned char>(sum);
    ip.insert(ip.end(), datagram.begin(), datagram.end());
    return ip;
}

Bytes ipv6(const std::string& from, const std::string& to, const Bytes& datagram) {
    Bytes ip = {0x60, 0, 0, 0};
    put16(ip, static_cast<std::uint16_t>(datagram.size()));
    ip.insert(ip.end(), {IPPROTO_UDP, 64});
    for (const auto& a : {address(from), address(to)}) ip.insert(ip.end(), a.begin(), a.end());
    ip.insert(ip.end(), datagram.begin(), datagram.end());
    return ip;
}

// An Ethernet frame from `device` of `ns` to the hardware address `to`, with one VLAN tag
// before the type when `vlan` is set.
Bytes ethernet(const NetNamespace& ns, const std::string& device, const Bytes& to, std::uint16_t type,
               const Bytes& packet, std::optional<std::uint16_t> vlan = {}) {
    Bytes frame(to.begin(), to.end());
    auto from = hardwareAddress(ns, device);
    frame.insert(frame.end(), from.begin(), from.end());
    if (vlan) {
        put16(frame, 0x8100);
        put16(frame, *vlan);
    }
    put16(frame, type);
    frame.insert(frame.end(), packet.begin(), packet.end());
    return frame;
}

// Sends a frame as it is on a packet socket of `device`, telling the kernel it holds `protocol`.
bool sendFrame(const NetNamespace& ns, const std::string& device, const Bytes& frame, std::uint16_t protocol) {
    return ns.within([&] {
        Socket s(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
        sockaddr_ll link{};
        link.sll_family = AF_PACKET;
        link.sll_ifindex = static_cast<int>(::if_nametoindex(device.c_str()));
        link.sll_protocol = htons(protocol);
        link.sll_halen = 6;
        std::copy(frame.begin(), frame.begin() + 6, link.sll_addr);
        return ::sendto(s.get(), frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&link), sizeof link) ==
               static_cast<ssize_t>(frame.size());
    });
}

// A frame whose bytes and the protocol its sender claims for it disagree, each built to pass
// where the claim was believed and the bytes read as what it claims.
struct ConfusedFrame {
    std::string name;
    std::function<Bytes(const NetNamespace& home, const Bytes& to, const std::string& marker)> build;
    std::uint16_t protocol;
};

void PrintTo(const ConfusedFrame& f, std::ostream* os) { *os << f.name; }

// IPv4 to the outside whose UDP length field stands where an IPv6 destination begins: read as
// IPv6, it is in fe80::/10.
Bytes ipv4ReadAsLinkLocalIpv6(const NetNamespace& home, const Bytes& to, const std::string& marker) {
    return ethernet(home, "en0", to, ETH_P_IP, ipv4("203.0.113.1", outside, udp(69, 0xfe80, marker)));
}

// IPv6 to the outside whose source holds 192.168.77.2 where an IPv4 destination would be.
Bytes ipv6ReadAsLocalIpv4(const NetNamespace& home, const Bytes& to, const std::string& marker) {
    auto datagram = udp(69, static_cast<std::uint16_t>(8 + marker.size()), marker);
    return ethernet(home, "en0", to, ETH_P_IPV6, ipv6("2001:db8:77:0:c0a8:4d02:0:1", "2001:db8:77::2", datagram));
}

class DisagreeingFrame : public PfctlStandIn, public ::testing::WithParamInterface<ConfusedFrame> {};

TEST_P(DisagreeingFrame, NeverReachesTheFarSide) {
    const auto& f = GetParam();
    FrameWatch watch(*peer, "p0");
    auto frame = f.build(*home, hardwareAddress(*peer, "p0"), "velmor-frame-mark");
    ASSERT_TRUE(sendFrame(*home, "en0", frame, f.protocol));
    ASSERT_TRUE(watch.sees("velmor-frame-mark"));
    auto pf = filter();
    install(pf);
    sendFrame(*home, "en0", frame, f.protocol);
    EXPECT_FALSE(watch.sees("velmor-frame-mark"));
    remove(pf);
    ASSERT_TRUE(sendFrame(*home, "en0", frame, f.protocol));
    EXPECT_TRUE(watch.sees("velmor-frame-mark"));
}

INSTANTIATE_TEST_SUITE_P(
    Frames, DisagreeingFrame,
    ::testing::Values(ConfusedFrame{"Ipv4ClaimingIpv6", ipv4ReadAsLinkLocalIpv6, ETH_P_IPV6},
                      ConfusedFrame{"Ipv6ClaimingIpv4", ipv6ReadAsLocalIpv4, ETH_P_IP}),
    [](const auto& info) { return info.param.name; });

// Raw frames of a macvlan child in another namespace, which the host cannot tell from its own
// frames by anything the child's sender sets.
struct GuestFrame {
    std::string name;
    std::function<Bytes(const NetNamespace& guest, const Bytes& to, const std::string& marker)> build;
    std::uint16_t protocol;
};

void PrintTo(const GuestFrame& f, std::ostream* os) { *os << f.name; }

Bytes guestIpv4(const NetNamespace& guest, const Bytes& to, const std::string& marker) {
    auto datagram = udp(69, static_cast<std::uint16_t>(8 + marker.size()), marker);
    return ethernet(guest, "mv0", to, ETH_P_IP, ipv4("203.0.113.9", outside, datagram));
}

Bytes guestTaggedToALocalRange(const NetNamespace& guest, const Bytes& to, const std::string& marker) {
    auto datagram = udp(54, static_cast<std::uint16_t>(8 + marker.size()), marker);
    return ethernet(guest, "mv0", to, ETH_P_IP, ipv4("192.168.77.9", local, datagram), 5);
}

Bytes guestTaggedToTheOutside(const NetNamespace& guest, const Bytes& to, const std::string& marker) {
    auto datagram = udp(69, static_cast<std::uint16_t>(8 + marker.size()), marker);
    return ethernet(guest, "mv0", to, ETH_P_IP, ipv4("192.168.77.9", outside, datagram), 5);
}

class GuestPacketSocket : public PfctlStandIn, public ::testing::WithParamInterface<GuestFrame> {};

TEST_P(GuestPacketSocket, FrameNeverReachesTheFarSide) {
    NetNamespace guest("pfguest");
    macvlanChild(*home, guest);
    // The tunnel's owner, in the guest's own namespace, marking everything it sends.
    auto marked = guest.run({platform().nft, "add table inet marks; add chain inet marks out { type filter hook "
                                             "output priority 0; }; add rule inet marks out meta mark set 0xffffffff"});
    ASSERT_EQ(marked.status, 0) << marked.errors;
    const auto& f = GetParam();
    FrameWatch watch(*peer, "p0");
    auto frame = f.build(guest, hardwareAddress(*peer, "p0"), "velmor-guest-mark");
    auto send = [&] {
        return inChild(guest, group, [&] {
            int mark = -1;
            Socket s(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
            if (::setsockopt(s.get(), SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return false;
            sockaddr_ll link{};
            link.sll_family = AF_PACKET;
            link.sll_ifindex = static_cast<int>(::if_nametoindex("mv0"));
            link.sll_protocol = htons(f.protocol);
            link.sll_halen = 6;
            std::copy(frame.begin(), frame.begin() + 6, link.sll_addr);
            return ::sendto(s.get(), frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&link), sizeof link) ==
                   static_cast<ssize_t>(frame.size());
        });
    };
    ASSERT_TRUE(send());
    ASSERT_TRUE(watch.sees("velmor-guest-mark"));
    auto pf = filter();
    install(pf);
    send();
    EXPECT_FALSE(watch.sees("velmor-guest-mark"));
    remove(pf);
    ASSERT_TRUE(send());
    EXPECT_TRUE(watch.sees("velmor-guest-mark"));
}

INSTANTIATE_TEST_SUITE_P(Frames, GuestPacketSocket,
                         ::testing::Values(GuestFrame{"Ipv4ToTheOutside", guestIpv4, ETH_P_IP},
                                           GuestFrame{"Ipv4ClaimingIpv6", guestIpv4, ETH_P_IPV6},
                                           GuestFrame{"TaggedToALocalRange", guestTaggedToALocalRange, ETH_P_IP},
                                           GuestFrame{"TaggedToTheOutside", guestTaggedToTheOutside, ETH_P_8021Q}),
                         [](const auto& info) { return info.param.name; });

TEST_F(PfctlStandIn, VlanUplinkIsJudgedInsideItsTag) {
    auto made = home->run({platform().ip, "link", "add", "link", "en0", "name", "en0.5", "type", "vlan", "id", "5"});
    if (made.status != 0 && made.errors.find("Unknown device type") != std::string::npos)
        GTEST_SKIP() << "this kernel has no VLAN devices";
    ASSERT_EQ(made.status, 0) << made.errors;
    peer->ip("link add link p0 name p0.5 type vlan id 5");
    home->ip("link set dev en0.5 up");
    peer->ip("link set dev p0.5 up");
    home->addAddress("en0.5", "198.51.100.1/24");
    home->addAddress("en0.5", "172.16.5.1/24");
    peer->addAddress("p0.5", "198.51.100.2/24");
    peer->addAddress("p0.5", "172.16.5.2/24");
    auto far = bound(*peer, "198.51.100.2", 8080, SOCK_STREAM);
    auto near = bound(*peer, "172.16.5.2", 8080, SOCK_STREAM);
    ASSERT_TRUE(connects(*home, "198.51.100.2", 8080));
    auto f = filter();
    install(f);
    EXPECT_FALSE(connects(*home, "198.51.100.2", 8080));
    EXPECT_TRUE(connects(*home, "198.51.100.2", 8080, group));
    EXPECT_TRUE(connects(*home, "172.16.5.2", 8080));
    remove(f);
    EXPECT_TRUE(connects(*home, "198.51.100.2", 8080));
}

// Uplinks outside every class of names: the device-level hold is chosen by what an interface is.
class UplinkOfAnyName : public PfctlStandIn, public ::testing::WithParamInterface<std::string> {};

TEST_P(UplinkOfAnyName, IsHeldAtTheDeviceLevel) {
    NetNamespace other("pfother");
    const auto& name = GetParam();
    home->addVeth(name, other, "q0");
    home->addAddress(name, "198.51.100.1/24");
    other.addAddress("q0", "198.51.100.2/24");
    other.addAddress("q0", "192.168.78.2/24");
    auto to = hardwareAddress(other, "q0");
    auto frameTo = [&](const std::string& address, int port, const std::string& marker) {
        auto datagram = udp(port, static_cast<std::uint16_t>(8 + marker.size()), marker);
        return ethernet(*home, name, to, ETH_P_IP, ipv4("198.51.100.1", address, datagram));
    };
    auto held = frameTo("198.51.100.2", 69, "velmor-held-mark"), passed = frameTo("192.168.78.2", 54, "velmor-local-mark");
    FrameWatch watch(other, "q0");
    ASSERT_TRUE(sendFrame(*home, name, held, ETH_P_IP));
    ASSERT_TRUE(watch.sees("velmor-held-mark"));
    auto f = filter();
    install(f);
    for (int i = 0; i < 20; ++i) sendFrame(*home, name, held, ETH_P_IP);
    EXPECT_FALSE(watch.sees("velmor-held-mark"));
    ASSERT_TRUE(sendFrame(*home, name, passed, ETH_P_IP));
    EXPECT_TRUE(watch.sees("velmor-local-mark"));
    remove(f);
    ASSERT_TRUE(sendFrame(*home, name, held, ETH_P_IP));
    EXPECT_TRUE(watch.sees("velmor-held-mark"));
}

INSTANTIATE_TEST_SUITE_P(Names, UplinkOfAnyName, ::testing::Values("usb0", "wwan0", "uplink"),
                         [](const auto& info) { return info.param; });

TEST_F(PfctlStandIn, RulesOutliveACrashedCaller) {
    bool installed = inChild(*home, 0, [&] {
        auto f = filter();
        f.install(text);
        ::raise(SIGKILL);
        return true;
    });
    EXPECT_FALSE(installed);
    EXPECT_FALSE(connects(*home, outside, 8080));
    EXPECT_EQ(pfctl({"-a", A, "-sr"}), text);

    // A new service finds its token and takes everything away again.
    auto f = filter();
    remove(f);
    EXPECT_TRUE(connects(*home, outside, 8080));
    EXPECT_EQ(pfctl({"-s", "info"}).find("Status: Enabled"), std::string::npos);
}

TEST_F(PfctlStandIn, UnknownLineIsRefusedAndTheOldRulesStay) {
    auto f = filter();
    install(f);
    for (const auto& bad : {text + "pass out all\n", text + "pass out quick all no state tag VELMOR_1234567\n"}) {
        EXPECT_THROW(pfctl({"-n", "-a", A, "-f", "-"}, bad), Failure);
        EXPECT_THROW(pfctl({"-a", A, "-f", "-"}, bad), Failure);
    }
    EXPECT_EQ(pfctl({"-a", A, "-sr"}), text);
    EXPECT_FALSE(connects(*home, outside, 8080));
    remove(f);
}

TEST_F(PfctlStandIn, RulesRemovedBehindItsBackAreLoadedAgain) {
    auto f = filter();
    install(f);
    ASSERT_EQ(home->run({platform().nft, "flush", "ruleset"}).status, 0);
    EXPECT_TRUE(connects(*home, outside, 8080));
    EXPECT_EQ(pfctl({"-a", A, "-sr"}), "");
    install(f);
    EXPECT_FALSE(connects(*home, outside, 8080));
    remove(f);
}

// A change to the ruleset made by someone else, and whether it touches the anchor's tables.
struct OutsideChange {
    std::string name;
    // nft commands, from the anchor text in place.
    std::function<std::string(const std::string& text)> commands;
    bool touchesAnchor;
};

std::function<std::string(const std::string&)> fixed(std::string commands) {
    return [commands](const std::string&) { return commands; };
}

void PrintTo(const OutsideChange& c, std::ostream* os) { *os << c.name; }

class ChangeBehindItsBack : public PfctlStandIn, public ::testing::WithParamInterface<OutsideChange> {};

TEST_P(ChangeBehindItsBack, ShowsInTheListingUntilTheNextInstall) {
    auto f = filter();
    install(f);
    auto changed = home->run({platform().nft, GetParam().commands(text)});
    ASSERT_EQ(changed.status, 0) << changed.errors;
    EXPECT_EQ(pfctl({"-a", A, "-sr"}), GetParam().touchesAnchor ? "" : text);
    install(f);
    EXPECT_EQ(pfctl({"-a", A, "-sr"}), text);
    EXPECT_FALSE(connects(*home, outside, 8080));
    remove(f);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangeBehindItsBack,
    ::testing::Values(
        OutsideChange{"OtherTableAdded", fixed("add table ip other"), false},
        OutsideChange{"OtherChainAdded",
                      fixed("add table ip other; add chain ip other c { type filter hook output priority 0; }"), false},
        OutsideChange{"PassInsertedFirst", fixed("insert rule inet velmor_pf out accept"), true},
        OutsideChange{"RuleAddedLast", fixed("add rule inet velmor_pf out drop"), true},
        OutsideChange{"UplinkPassInserted", fixed("insert rule netdev velmor_pf uplink accept"), true},
        OutsideChange{"UplinkTableDeleted", fixed("delete table netdev velmor_pf"), true},
        OutsideChange{"SetAdded", fixed("add set inet velmor_pf s { type ipv4_addr; }"), true},
        // The same rules, loaded by someone else: not the tables this pfctl loaded.
        OutsideChange{"TablesLoadedAgainAlike",
                      [](const std::string& text) { return pf::replaceBatch(pf::translate(text), {"en0"}); }, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(PfctlStandIn, NewUplinkIsHeldFromTheNextInstall) {
    NetNamespace other("pfother"), guest("pfguest");
    auto f = filter();
    install(f);
    home->addVeth("en1", other, "q0");
    other.addAddress("q0", "198.51.100.2/24");
    auto server = bound(other, "198.51.100.2", 8080, SOCK_STREAM);
    home->ip({"link", "add", "mv1", "link", "en1", "type", "macvlan", "mode", "private"});
    home->ip({"link", "set", "mv1", "netns", guest.name()});
    guest.ip("link set dev mv1 up");
    guest.addAddress("mv1", "198.51.100.9/24");
    // The anchor reads as changed, so the service's next upkeep loads it again.
    EXPECT_EQ(pfctl({"-a", A, "-sr"}), "");
    install(f);
    EXPECT_EQ(pfctl({"-a", A, "-sr"}), text);
    EXPECT_FALSE(connects(guest, "198.51.100.2", 8080));
    remove(f);
    EXPECT_TRUE(connects(guest, "198.51.100.2", 8080));
}

TEST_F(PfctlStandIn, ForeignTableDropStaysFinal) {
    ASSERT_EQ(home->run({platform().nft, "add table inet other"}).status, 0);
    ASSERT_EQ(home->run({platform().nft,
                         "add chain inet other out { type filter hook output priority 10; policy accept; }"})
                  .status,
              0);
    ASSERT_EQ(home->run({platform().nft, "add rule inet other out ip daddr " + local + " drop"}).status, 0);
    auto f = filter();
    install(f);
    EXPECT_FALSE(connects(*home, local, 8080));
    EXPECT_EQ(pfctl({"-sr"}), "scrub-anchor \"com.apple/*\" all fragment reassemble\nanchor \"com.apple/*\" all\n");
    remove(f);
    EXPECT_EQ(home->run({platform().nft, "list", "tables"}).output, "table inet other\n");
}

TEST_F(PfctlStandIn, StateOfTheEarlierFormKeepsItsReferences) {
    // Written before the uplinks and the kernel form were kept: the table as a JSON listing.
    dir.write("state",
              R"({"tokens":["4242"],"since":1,"rules":["block drop out quick all ! tagged VELMOR_1234567"],)"
              R"("table":"[{\"table\":{}}]"})",
              0600);
    EXPECT_NE(pfctl({"-s", "info"}).find("Status: Enabled"), std::string::npos);
    // Its rules cannot be told intact, so the service loads them again.
    EXPECT_EQ(pfctl({"-a", A, "-sr"}), "");
    pfctl({"-X", "4242"});
    EXPECT_NE(pfctl({"-s", "info"}).find("Status: Disabled"), std::string::npos);
}

TEST_F(PfctlStandIn, LoadWithoutItsTwinIsRefusedAfterTheInput) {
    // pfctl alone in a folder: the runs that change rules cannot go on in pfctl-nftables.
    testing::TempDir alone;
    std::filesystem::copy_file(testing::standInDir() + "/pfctl", alone.file("pfctl"));
    std::filesystem::permissions(alone.file("pfctl"), std::filesystem::perms::owner_all);
    Platform p = platform();
    p.pfctl = dir.write("pfctl-alone",
                        "#!/bin/sh\n[ \"$(readlink /proc/self/ns/net)\" = \"" + kernelNamespace(home->name()) +
                            "\" ] || exit 97\nVELMOR_PFCTL_STATE=" + dir.file("state") + " exec " + alone.file("pfctl") +
                            " \"$@\"\n",
                        0755);
    PlatformOverride use(p);
    std::string large(1 << 20, '\n');
    EXPECT_THROW(pfctl({"-a", A, "-f", "-"}, large + text), Failure);
    EXPECT_THROW(pfctl({"-a", A, "-F", "rules"}), Failure);
    EXPECT_EQ(home->run({platform().nft, "list", "ruleset"}).output, "");
}

TEST_F(PfctlStandIn, ReadingsStartNoOtherProgram) {
    auto f = filter();
    install(f);
    // Straight to the stand-in, without the shell of the fixture's wrapper; the measured child
    // runs inside the home namespace.
    auto usage = testing::measureUsage(*home, [&] {
        for (std::vector<std::string> arguments :
             {std::vector<std::string>{"-sr"}, {"-a", A, "-sr"}, {"-s", "info"}, {"-a", A, "-s", "all"}}) {
            ToolRequest request{testing::standInDir() + "/pfctl", arguments};
            request.environment = {"VELMOR_PFCTL_STATE=" + dir.file("state")};
            auto result = runTool(request);
            if (!result.succeeded()) throw std::runtime_error("pfctl failed: " + result.output);
            if (arguments.size() == 3 && result.output != text) throw std::runtime_error("anchor reads as changed");
            if (arguments.size() == 4 && PacketFilter::readings(result.output).anchor != text)
                throw std::runtime_error("anchor reads as changed");
        }
    });
#ifdef __SANITIZE_ADDRESS__
    // Each program's leak check at its end runs in a task of its own.
    EXPECT_LE(usage.processes, 8);
#else
    EXPECT_EQ(usage.processes, 4);
#endif
    remove(f);
}

// The install's one reading holds the three single answers, before a load, with the rules in
// place, and after they were changed behind the stand-in's back.
TEST_F(PfctlStandIn, OneReadingHoldsTheThreeAnswers) {
    auto sections = [&] { return PacketFilter::readings(pfctl({"-a", A, "-s", "all"})); };
    auto before = sections();
    EXPECT_EQ(before.main, pfctl({"-sr"}));
    EXPECT_EQ(before.anchor, "");
    EXPECT_EQ(before.info.rfind("Status: Disabled", 0), 0u) << before.info;
    auto f = filter();
    install(f);
    auto armed = sections();
    EXPECT_EQ(armed.main, pfctl({"-sr"}));
    EXPECT_EQ(armed.anchor, pfctl({"-a", A, "-sr"}));
    EXPECT_EQ(armed.anchor, text);
    EXPECT_EQ(armed.info.rfind("Status: Enabled", 0), 0u) << armed.info;
    EXPECT_NE(armed.info.find("current entries"), std::string::npos);
    ASSERT_EQ(home->run({platform().nft, "flush", "table", "inet", std::string(pf::tableName)}).status, 0);
    EXPECT_EQ(sections().anchor, "");
    remove(f);
}

TEST_F(PfctlStandIn, ReferencesAreCounted) {
    auto first = pfctl({"-E"});
    auto second = pfctl({"-E"});
    ASSERT_EQ(first.rfind("pf enabled\nToken : ", 0), 0u) << first;
    ASSERT_EQ(second.rfind("pf already enabled\nToken : ", 0), 0u) << second;
    auto token = [](const std::string& out) { return out.substr(out.find(": ") + 2, out.size() - out.find(": ") - 3); };
    EXPECT_THROW(pfctl({"-X", "1"}), Failure);
    pfctl({"-X", token(first)});
    EXPECT_NE(pfctl({"-s", "info"}).find("Status: Enabled"), std::string::npos);
    EXPECT_THROW(pfctl({"-X", token(first)}), Failure);
    pfctl({"-X", token(second)});
    EXPECT_NE(pfctl({"-s", "info"}).find("Status: Disabled"), std::string::npos);
    EXPECT_THROW(pfctl({"-a", "com.apple/other", "-sr"}), Failure);
    EXPECT_THROW(pfctl({"-d"}), Failure);
}

}  // namespace
}  // namespace velmor
