#pragma once

// Reads the live network state: interface addresses, the routing table, the DNS configuration of
// the network services, the files of the corporate VPN client's DNS helper and the default
// router's hardware address. Nothing here throws; every failure degrades to a value that
// Network::conflict() turns into a reason for not connecting.

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Network/Network.h"

namespace velmor::SystemNetwork {

// The network now. `running`: the own whole-system tunnel is expected to be up.
Network read(bool running);

// The own tunnel device: the interface named like the own tunnel that holds Network::tun4.
std::optional<std::string> ownInterface();

// The first address of `host` that the network permits and that the routing table sends out
// through the uplink device; nothing without an uplink or such an address.
std::optional<std::string> resolve(const std::string& host, const Network& network);

// --- Parts of the reading, for the service and for tests ---------------------------------------

struct InterfaceAddress {
    std::string address;  // numeric IPv4 text
    int prefixLength = 32;
};

// Every IPv4 address of every interface, in the order the system lists them.
std::map<std::string, std::vector<InterfaceAddress>> addresses();

// The current boot session id (lower-case UUID text), read until one reading succeeds and then
// kept for the life of the process.
std::optional<std::string> bootID();

// Whether a process with this id runs and started at `startTime` (ps's lstart, blanks collapsed).
// A process that exists but cannot be examined counts as matching.
bool processMatches(pid_t pid, const std::string& startTime);

using ProcessCheck = std::function<bool(pid_t, const std::string&)>;

// Whether the DNS helper's session record may describe a running session. True whenever the
// record cannot be judged; false only when it is provably stale.
bool sessionIsLive(std::string_view record, const std::optional<std::string>& boot, const ProcessCheck& matches);

// Whether the session record at `path` may describe a running session; false when no file is there.
bool pendingSession(const std::string& path);

// The router's hardware address from arp's output for it; "" when arp shows none.
std::string arpIdentity(std::string_view arpOutput);

}  // namespace velmor::SystemNetwork
