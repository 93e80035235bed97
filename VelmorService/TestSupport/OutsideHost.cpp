/*
 * Puts an extra address on the router's loopback and answers HTTP there from one thread, a client
 * at a time, until a byte in a pipe tells it to stop. The check at the end runs curl in the
 * service's home namespace and takes only a 204 as success.
 */
#include "TestSupport/OutsideHost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace velmor::testing {

OutsideHost::OutsideHost(const NetNamespace& router) {
    router.addAddress("lo", std::string(address) + "/32");
    // The listener is created in the router's namespace and stays there, whichever thread accepts
    // on it.
    listener_ = router.within([] {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot listen on the outside host");
        }
        return fd;
    });
    // The destructor does not run when a constructor throws, so the listener is closed by hand.
    if (::pipe2(stop_, O_CLOEXEC) != 0) {
        ::close(listener_);
        throw std::runtime_error("pipe failed");
    }
    thread_ = std::thread([this] {
        for (;;) {
            pollfd polls[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            // A signal for the test's own children must not end the host.
            if (::poll(polls, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (polls[1].revents) return;
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            char buffer[2048];
            // A silent client is waited for two seconds at most and then answered anyway, so it
            // cannot hold up the next one for long.
            pollfd wait{client, POLLIN, 0};
            if (::poll(&wait, 1, 2000) > 0) (void)::read(client, buffer, sizeof buffer);
            const char reply[] = "HTTP/1.0 204 No Content\r\nConnection: close\r\n\r\n";
            (void)::write(client, reply, sizeof reply - 1);
            ::close(client);
        }
    });
}

OutsideHost::~OutsideHost() {
    (void)::write(stop_[1], "x", 1);
    // The thread must have returned before its descriptors are closed.
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
}

bool outsideAnswers(const ServiceHarness& service, const OutsideHost& host, std::optional<std::int64_t> socks) {
    std::vector<std::string> argv{"/usr/bin/curl", "-q", "--silent", "--max-time", "3", "--output", "/dev/null",
                                  "--write-out", "%{http_code}", "--noproxy", ""};
    if (socks) argv.insert(argv.end(), {"--proxy", "socks5h://127.0.0.1:" + std::to_string(*socks)});
    argv.push_back(host.url());
    return service.home().run(argv, 10).output == "204";
}

}  // namespace velmor::testing
