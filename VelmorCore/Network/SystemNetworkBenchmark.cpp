// CPU time of one reading of the system network, the programs it starts included, on a home
// network built in a throw-away namespace: an uplink with a default route and a router that
// answers ARP. Goal: at most 2 ms a reading.

#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <optional>

#include <benchmark/benchmark.h>

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Network/SystemNetwork.h"
#include "TestSupport/NetNamespace.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

constexpr double goalMilliseconds = 2.0;

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// User and system time of this process, or of its waited-for children.
double cpuSeconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Home {
    testing::NetNamespace home{"bench-home"}, isp{"bench-isp"};
    Home() {
        home.addVeth("en0", isp, "r0");
        home.addAddress("en0", "192.168.77.2/24");
        isp.addAddress("r0", "192.168.77.1/24");
        home.addRoute("default via 192.168.77.1 dev en0");
        home.ping("192.168.77.1");  // the router's entry in the neighbour table
    }
};

std::optional<double> perReading;

void ReadNetwork(benchmark::State& state) {
    if (!testing::runningAsRoot()) {
        state.SkipWithError("needs root for its network namespaces");
        return;
    }
    testing::TempDir dir;
    Platform table = Platform::withToolsDir(testing::standInDir());
    table.corporateDnsJournal = dir.file("journal");
    table.corporateDnsSession = dir.file("session");
    PlatformOverride o(table);
    auto home = std::make_unique<Home>();

    double self = 0, children = 0;
    std::int64_t readings = 0;
    home->home.within([&] {
        bool uplinkSeen = true;
        for (auto _ : state) {
            double selfBefore = cpuSeconds(RUSAGE_SELF), childrenBefore = cpuSeconds(RUSAGE_CHILDREN);
            auto network = SystemNetwork::read(false);
            double selfUsed = cpuSeconds(RUSAGE_SELF) - selfBefore;
            double childrenUsed = cpuSeconds(RUSAGE_CHILDREN) - childrenBefore;
            state.SetIterationTime(selfUsed + childrenUsed);
            self += selfUsed;
            children += childrenUsed;
            ++readings;
            uplinkSeen = uplinkSeen && network.routes.uplink && !network.routerIdentity.empty();
        }
        if (!uplinkSeen) state.SkipWithError("the reading missed the uplink or the router");
        return 0;
    });
    if (!readings) return;
    perReading = (self + children) / static_cast<double>(readings);
    state.counters["cpu_ms"] = *perReading * 1e3;
    state.counters["self_ms"] = self / static_cast<double>(readings) * 1e3;
    state.counters["children_ms"] = children / static_cast<double>(readings) * 1e3;
}

// Manual time: the CPU time of each reading, the children's included.
BENCHMARK(ReadNetwork)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace velmor

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (velmor::perReading) {
        double ms = *velmor::perReading * 1e3;
        std::printf("CPU per network reading, children included: %.2f ms (goal at most %.0f ms)%s\n", ms,
                    velmor::goalMilliseconds, ms <= velmor::goalMilliseconds ? "" : "  NOT MET");
    }
    benchmark::Shutdown();
    return 0;
}
