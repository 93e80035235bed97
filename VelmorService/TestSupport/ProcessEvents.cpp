/*
 * Subscribes to the kernel's fork notices over a netlink socket and counts the new processes whose
 * parent is in family_. Events queue in the socket from construction on, until count() or until()
 * receives them and hands them to take(), which counts and extends family_ in one pass. Even
 * events whose count is unwanted must therefore go through take(), or later descendants would go
 * unrecognised.
 */
#include "TestSupport/ProcessEvents.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velmor::testing {

// Only the root starts in the family: children it already had are not followed.
ProcessEvents::ProcessEvents(pid_t root)
    : fd_(::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR)), family_{root ? root : ::getpid()} {
    if (fd_ < 0) throw std::runtime_error("no process connector");
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot bind the process connector");
    }
    // Every process of the machine is reported: room for a busy one's between two reads.
    int size = 8 << 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
    listen(PROC_CN_MCAST_LISTEN);
}

ProcessEvents::~ProcessEvents() {
    // listen() throws when the send fails, and an exception leaving a destructor would end the
    // program.
    try {
        listen(PROC_CN_MCAST_IGNORE);
    } catch (...) {
    }
    ::close(fd_);
}

int ProcessEvents::count(int settle) {
    int started = 0;
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        // The wait starts anew after each datagram, so `settle` bounds the quiet gap, not the
        // whole call; 0 takes only what is already queued.
        if (::poll(&p, 1, settle) <= 0) return started;
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return started;
        started += take(buffer, n);
    }
}

int ProcessEvents::until(std::chrono::steady_clock::time_point end) {
    int started = 0;
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        // Rounds down to whole milliseconds, so with 0.7 ms left the call returns.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return started;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        // ENOBUFS means the receive queue overflowed. A missed fork would also hide everything
        // that child starts, so the count is given up.
        if (n < 0 && errno == ENOBUFS) throw std::runtime_error("process events were lost");
        if (n > 0) started += take(buffer, n);
    }
}

int ProcessEvents::take(const char* buffer, long length) {
    int started = 0;
    auto n = static_cast<unsigned>(length);
    for (auto* header = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(header, n); header = NLMSG_NEXT(header, n)) {
        auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
        auto* event = reinterpret_cast<const proc_event*>(message->data);
        if (event->what != proc_event::PROC_EVENT_FORK) continue;
        const auto& fork = event->event_data.fork;
        // A new thread has its own pid but its process's tgid, such as 205 in 200; a new process
        // has both equal.
        if (fork.child_pid != fork.child_tgid) continue;  // a thread
        // Going by tgid counts forks made from any thread of a member. With family {100}, 100
        // starting 200 and then 200 starting 300 gives 2.
        if (!family_.count(fork.parent_tgid)) continue;
        family_.insert(fork.child_tgid);
        ++started;
    }
    return started;
}

// Sends one connector message holding `op`, which turns the reports on or off for this socket.
void ProcessEvents::listen(int op) {
    alignas(nlmsghdr) char buffer[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
    auto* header = reinterpret_cast<nlmsghdr*>(buffer);
    header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
    header->nlmsg_type = NLMSG_DONE;
    header->nlmsg_pid = static_cast<__u32>(::getpid());
    auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
    message->id.idx = CN_IDX_PROC;
    message->id.val = CN_VAL_PROC;
    message->len = sizeof(proc_cn_mcast_op);
    auto value = static_cast<proc_cn_mcast_op>(op);
    std::memcpy(message->data, &value, sizeof value);
    if (::send(fd_, header, header->nlmsg_len, 0) < 0) throw std::runtime_error("process connector refused");
}

}  // namespace velmor::testing
