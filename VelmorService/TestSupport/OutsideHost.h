#pragma once

// A host beyond the service harness's router, for what the kill switch holds back: it answers every
// connection with a 204 and closes it.

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "TestSupport/ServiceHarness.h"

namespace velmor::testing {

class OutsideHost {
public:
    static constexpr const char* address = "203.0.113.2";
    static constexpr int port = 7000;

    explicit OutsideHost(const NetNamespace& router);
    ~OutsideHost();
    OutsideHost(const OutsideHost&) = delete;
    OutsideHost& operator=(const OutsideHost&) = delete;

    std::string url() const { return "http://" + std::string(address) + ":" + std::to_string(port) + "/"; }

private:
    int listener_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// Whether a plain process of the home namespace (root's group, outside the tunnel's) gets a 204
// from the outside host, directly or through a SOCKS port.
bool outsideAnswers(const ServiceHarness& service, const OutsideHost& host, std::optional<std::int64_t> socks = {});

}  // namespace velmor::testing
