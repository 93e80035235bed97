#pragma once

// The tun device of a tun inbound: created on /dev/net/tun, given its addresses and brought up.
// It is not persistent, so it goes away with the process, however the process ends.

#include <string>
#include <vector>

#include "Configuration.h"

namespace velmor::standin {

class TunDevice {
public:
    // An empty name lets the kernel pick the next free utunN. A device of that name must not
    // exist yet. Throws std::system_error naming the step that failed.
    TunDevice(const std::string& name, const std::vector<Prefix>& addresses);
    ~TunDevice();
    TunDevice(const TunDevice&) = delete;
    TunDevice& operator=(const TunDevice&) = delete;

    const std::string& name() const { return name_; }

private:
    int fd_ = -1;
    std::string name_;
};

}  // namespace velmor::standin
