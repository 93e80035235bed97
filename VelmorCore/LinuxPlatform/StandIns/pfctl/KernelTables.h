#pragma once

// The anchor's tables as the kernel itself holds them, dumped over netfilter's netlink socket
// without nftables' library: cheap enough for every upkeep's listing.

#include <string>
#include <string_view>

namespace velmor::pfctl {

// The tables of this name in the inet and netdev families, with their chains, rules and sets, as
// the attributes of the kernel's own messages, in the kernel's order: equal texts mean the same
// objects with the same handles and contents. Empty when neither table exists. Each kind is
// dumped on its own, so a commit between two dumps can give a mixture that matches no one state:
// it reads as changed. Throws std::system_error when the kernel cannot be asked.
std::string kernelForm(std::string_view table);

}  // namespace velmor::pfctl
