/*
 * Opens netlink sockets for routing and ruleset notices and an inotify descriptor for the
 * resolver's files, and turns what is queued on them into a yes or no. The constructor puts the
 * descriptors that opened into fds_, which callers poll and the destructor closes. After a wake-up
 * the descriptor has to be drained, or it stays readable and the next poll returns at once.
 * Netlink messages count without being parsed, while file events are filtered by folder and name.
 */
#include "LinuxPlatform/SystemState/ChangeWatch.h"

#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace velmor {

namespace {

int subscribe(int protocol, unsigned groups) {
    int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = groups;
    // A refused bind ends in -1 just as a refused socket does, so the constructor can leave out
    // either kind of source the same way.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Notices are only counted; a larger buffer just loses fewer of them in a burst.
    int size = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

constexpr std::uint32_t fileEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE |
                                     IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

ChangeWatch::ChangeWatch(const std::string& resolvConf, const std::string& resolvedDir) {
    route_ = subscribe(NETLINK_ROUTE, RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE |
                                          RTMGRP_IPV6_ROUTE);
    // nl_groups is a bit mask in which group n is bit n - 1, so group 7 would be 64. The RTMGRP_
    // names above are masks already.
    ruleset_ = subscribe(NETLINK_NETFILTER, 1u << (NFNLGRP_NFTABLES - 1));
    files_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (files_ >= 0) {
        std::filesystem::path conf(resolvConf);
        resolvName_ = conf.filename().string();
        // The folder, not the file: resolv.conf is usually replaced by a rename or is a link.
        resolvWatch_ = ::inotify_add_watch(files_, conf.parent_path().c_str(), fileEvents);
        int resolved = ::inotify_add_watch(files_, resolvedDir.c_str(), fileEvents);
        // One watched folder is enough to keep the descriptor; with neither, it would have nothing
        // to report.
        if (resolvWatch_ < 0 && resolved < 0) {
            ::close(files_);
            files_ = -1;
        }
    }
    // The routing socket goes in first, so it is the front of descriptors() whenever it opened;
    // the overrun test relies on that.
    for (int fd : {route_, ruleset_, files_})
        if (fd >= 0) fds_.push_back(fd);
    if (fds_.empty()) throw std::system_error(errno ? errno : ENODEV, std::generic_category(), "change watch");
}

ChangeWatch::~ChangeWatch() {
    for (int fd : fds_) ::close(fd);
}

bool ChangeWatch::drain(int fd) {
    if (fd == files_) return drainFiles();
    bool changed = false;
    alignas(nlmsghdr) char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            changed = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // ENOBUFS: the kernel dropped notices, so something changed that we did not read.
        if (n < 0 && errno == ENOBUFS) {
            changed = true;
            continue;
        }
        return changed;
    }
}

bool ChangeWatch::drainAll() {
    bool changed = false;
    // There is no early exit: a change on one descriptor must not leave the others undrained.
    for (int fd : fds_)
        if (drain(fd)) changed = true;
    return changed;
}

bool ChangeWatch::drainFiles() {
    bool changed = false;
    alignas(inotify_event) char buffer[16384];
    for (;;) {
        ssize_t n = ::read(files_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // The descriptor is non-blocking, so an emptied queue ends the loop here with EAGAIN.
        if (n <= 0) return changed;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            // An event without a name is about the watched folder itself, and an overflow event
            // belongs to no watch; both count as changes.
            auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            // In resolv.conf's folder only resolv.conf counts; in resolved's folder everything.
            if (event->wd != resolvWatch_ || (event->mask & IN_Q_OVERFLOW) ||
                (event->len > 0 && resolvName_ == event->name) || event->len == 0)
                changed = true;
            // len covers the name with its padding: "resolv.conf" padded to 16 bytes, after a
            // 16-byte header, moves at by 32.
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
}

}  // namespace velmor
