#include "TestSupport/LiveEngine.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "Network/SystemNetwork.h"
#include "Process/ChildProcess.h"
#include "TestSupport/sing-box/SingBoxStandIn.h"

namespace velmor::testing {

namespace {

sockaddr_in ipv4(const std::string& address, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// Runs `body` in a forked process of group `gid` inside `ns`; whether it returned true.
template <class F>
bool inChild(const NetNamespace& ns, gid_t gid, F body) {
    // The fork happens inside the namespace call because a child inherits the network namespace of
    // the thread that forks it.
    return ns.within([&] {
        pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        // The child leaves by _exit, so the destructors and exit handlers of the test process do
        // not run a second time in the copy. Status 3 (group not set) and 1 (body false) both
        // reach the caller as false.
        if (pid == 0) {
            if (::setgid(gid) != 0 || ::setegid(gid) != 0) ::_exit(3);
            ::_exit(body() ? 0 : 1);
        }
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // A child ended by a signal has no exit status and counts as false.
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    });
}

}  // namespace

LiveEngine::LiveEngine() {
    home.addVeth("en0", isp, "r0");
    home.addAddress("en0", "192.168.77.2/24");
    isp.addAddress("r0", "192.168.77.1/24");
    home.addRoute("default via 192.168.77.1 dev en0");

    std::filesystem::create_directories(dir.path() / "engine");
    placeSingBox(dir.path() / "engine");

    table = Platform::withToolsDir(standInDir());
    table.resolvConf = dir.write("resolv.conf", "nameserver 192.168.77.1\n");
    table.resolvedRuntimeDir = dir.file("no-resolved");
    table.corporateDnsJournal = dir.file("journal");
    table.corporateDnsSession = dir.file("session");
    table.protectionRecord = dir.file("protection");
    table.pfToken = dir.file("pf-token");
    table.rulesStore = dir.file("rules");
    table.publicResolver = resolver;
    // The -ef test compares the caller's namespace file with the home one. A pfctl started
    // elsewhere exits with 97 instead of changing the state file.
    table.pfctl = dir.write("pfctl",
                            "#!/bin/sh\n"
                            "[ /proc/self/ns/net -ef /run/netns/" + home.name() +
                                " ] || { echo 'pfctl outside the test namespace' >&2; exit 97; }\n"
                                "VELMOR_PFCTL_STATE=" + dir.file("pfctl-state") + " exec " + standInDir() +
                                "/pfctl \"$@\"\n",
                            0755);
    home.within([&] {
        probeServer.emplace([](const HttpRequestSeen& request) {
            return HttpReply(request.target == "/generate_204" ? 204 : 404);
        });
    });
    // The port is known only once the server exists, so the table is completed here and put in
    // force after that.
    table.probeHost = "127.0.0.1:" + std::to_string(probeServer->port());
    tableInForce.emplace(table);
    ::setenv("CURL_CA_BUNDLE", probeServer->caFile().c_str(), 1);

    outside.emplace(isp);
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // A socket stays in the namespace it was created in, so the thread below can serve it without
    // entering isp.
    resolverSocket_ = isp.within([] {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto a = ipv4(resolver, 53);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("cannot bind the resolver");
        return fd;
    });
    resolverThread_.emplace([this] {
        for (;;) {
            // The array is rebuilt each round with empty revents, so a poll interrupted by a
            // signal falls through both tests and waits again.
            pollfd polls[2] = {{stopPipe_[0], POLLIN, 0}, {resolverSocket_, POLLIN, 0}};
            if (::poll(polls, 2, -1) < 0 && errno != EINTR) return;
            if (polls[0].revents) return;
            if (polls[1].revents) answer(resolverSocket_);
        }
    });
}

LiveEngine::~LiveEngine() {
    // The sing-box processes go first, while the namespaces still exist.
    killSingBoxes();
    if (stopPipe_[1] >= 0) (void)::write(stopPipe_[1], "x", 1);
    // The byte in the pipe wakes the poll. The descriptors are closed only after the join, since
    // the thread reads them until it returns.
    if (resolverThread_) resolverThread_->join();
    for (int fd : {resolverSocket_, stopPipe_[0], stopPipe_[1]})
        if (fd >= 0) ::close(fd);
    ::unsetenv("CURL_CA_BUNDLE");
}

// One DNS question answered: the server's name has a CNAME, then an address that never carries a
// tunnel (loopback) and the server's own; any other name does not exist.
void LiveEngine::answer(int fd) {
    unsigned char query[512];
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    ssize_t n = ::recvfrom(fd, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
    // The smallest question is 17 bytes: a 12-byte header, the zero byte of an empty name, and two
    // bytes each for type and class.
    if (n < 17) return;
    std::size_t at = 12;
    std::string name;
    while (at < static_cast<std::size_t>(n) && query[at] != 0) {
        std::size_t length = query[at++];
        // Lengths above 63 are compression pointers or malformed, and a label may not run past the
        // datagram. Either way the query gets no reply.
        if (length > 63 || at + length > static_cast<std::size_t>(n)) return;
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(query + at), length);
        at += length;
    }
    if (at + 5 > static_cast<std::size_t>(n)) return;
    // For ams.example.net the labels take 16 bytes from offset 12, the closing zero is at 28, and
    // the question ends at 33.
    const std::size_t questionEnd = at + 5;
    {
        // The name is recorded before the reply goes out, so a client that has its answer can
        // count on finding the name in resolverQueries().
        std::lock_guard lock(mutex_);
        queries_.push_back(name);
    }
    // Copying the header and question keeps the query's id. Anything after the question is cut
    // off, so the additional count is zeroed below.
    std::string reply(reinterpret_cast<const char*>(query), questionEnd);
    auto u16 = [&](unsigned value) {
        reply += static_cast<char>(value >> 8);
        reply += static_cast<char>(value & 0xff);
    };
    const bool known = name == serverName;
    // 0x81 marks a response with recursion desired; 0x80 adds recursion available, and 0x83 also
    // carries code 3, no such name.
    reply[2] = static_cast<char>(0x81);
    reply[3] = static_cast<char>(known ? 0x80 : 0x83);
    reply[6] = 0;
    // Three answers: the CNAME and two addresses. The type asked for is not looked at, so an AAAA
    // question gets the same records.
    reply[7] = static_cast<char>(known ? 3 : 0);
    reply[8] = reply[9] = reply[10] = reply[11] = 0;
    if (known) {
        // CNAME to edge.<name>, written out with a pointer back to the question's name.
        u16(0xc00c);
        u16(5);
        u16(1);
        u16(0), u16(60);
        // Seven bytes of data: the length byte, the four letters of edge and a two-byte pointer.
        u16(7);
        reply += '\x04';
        reply += "edge";
        u16(0xc00c);
        // The CNAME record has 12 bytes before its data, so with the question ending at 33 the
        // edge name starts at 45 and the pointer to it is 0xc02d.
        const std::size_t edge = questionEnd + 12;
        for (const char* address : {"127.0.0.9", "203.0.113.7"}) {
            u16(0xc000 | static_cast<unsigned>(edge));
            u16(1);
            u16(1);
            u16(0), u16(60);
            u16(4);
            in_addr bytes{};
            ::inet_pton(AF_INET, address, &bytes);
            reply.append(reinterpret_cast<const char*>(&bytes), 4);
        }
    }
    ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&peer), peerLength);
}

std::vector<std::string> LiveEngine::resolverQueries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

std::unique_ptr<Engine> LiveEngine::makeEngine() const {
    auto system = Engine::System::live();
    system.binary = singBox();
    return std::make_unique<Engine>(Firewall::Tools::system(), system);
}

bool LiveEngine::outsideReachable(gid_t gid) {
    return inChild(home, gid, [] {
        // Non-blocking, so that packets silently dropped cost 1.5 seconds here and not the
        // kernel's much longer connect timeout.
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        auto a = ipv4(OutsideHost::address, OutsideHost::port);
        int r = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        if (r != 0 && errno != EINPROGRESS) return false;
        pollfd p{s, POLLOUT, 0};
        if (::poll(&p, 1, 1500) <= 0) return false;
        // A refused connection also makes the socket writable; only SO_ERROR tells it from an
        // established one.
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
        return error == 0;
    });
}

bool LiveEngine::outsideThroughProxy(gid_t gid, std::int64_t port) {
    // -q skips any curlrc, socks5h leaves name lookup to the proxy, and the empty --noproxy list
    // keeps the environment from exempting the address.
    return inChild(home, gid, [port, url = outside->url()] {
        auto out = commandOutput("/usr/bin/curl", {"-q", "--silent", "--max-time", "4", "--output", "/dev/null",
                                                   "--write-out", "%{http_code}", "--proxy",
                                                   "socks5h://127.0.0.1:" + std::to_string(port), "--noproxy", "",
                                                   url});
        return out == "204";
    });
}

std::vector<pid_t> LiveEngine::singBoxProcesses() const {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ignored;
        auto exe = std::filesystem::read_symlink(entry.path() / "exe", ignored);
        // A process that ended during the scan, or whose link cannot be read, is skipped.
        if (!ignored && exe == singBox()) found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

void LiveEngine::killSingBoxes() const {
    for (pid_t pid : singBoxProcesses()) ::kill(pid, SIGKILL);
    // Waits at most 100 rounds of 20 ms, about two seconds, then returns even if a process is
    // left.
    for (int i = 0; i < 100 && !singBoxProcesses().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

std::vector<std::string> processEnvironment(pid_t pid) {
    // The entries are separated by zero bytes. A process that is gone gives an empty list.
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::vector<std::string> entries;
    for (std::string entry; std::getline(in, entry, '\0');) entries.push_back(entry);
    return entries;
}

}  // namespace velmor::testing
