#pragma once

// The kernel's and the resolver's change notices the service's upkeep follows: rtnetlink (links,
// IPv4 and IPv6 addresses and routes), the nftables ruleset's netlink group (so a table flushed
// or edited by another program is noticed at once), and inotify on the resolver's files
// (resolv.conf and systemd-resolved's runtime folder). Everything is watched in the calling
// thread's network namespace.
//
// The watch only hands out descriptors to wait on and drains them; the caller's event loop waits.

#include <string>
#include <vector>

namespace velmor {

class ChangeWatch {
public:
    // Opens every source it can; a source that cannot be opened (no privilege for the nftables
    // group, a missing folder) is left out. Throws std::system_error when none can be opened.
    ChangeWatch(const std::string& resolvConf, const std::string& resolvedDir);
    ~ChangeWatch();
    ChangeWatch(const ChangeWatch&) = delete;
    ChangeWatch& operator=(const ChangeWatch&) = delete;

    // Non-blocking descriptors that become readable when something changed.
    const std::vector<int>& descriptors() const { return fds_; }
    bool watchesRuleset() const { return ruleset_ >= 0; }

    // Reads everything queued on the descriptor; whether any of it was a change that counts
    // (an overflowing socket counts: notices were lost).
    bool drain(int fd);
    // drain() of every descriptor now, without waiting: whether any held a change.
    bool drainAll();

private:
    bool drainFiles();

    std::vector<int> fds_;
    int route_ = -1, ruleset_ = -1, files_ = -1;
    int resolvWatch_ = -1;
    std::string resolvName_;
};

}  // namespace velmor
