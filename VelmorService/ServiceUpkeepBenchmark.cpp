// The real service program at rest, over a minute of its 5-second upkeep ticks, in network
// namespaces of the benchmark's own (root only), with strict protection armed through the pfctl
// stand-in. Reported per tick: how many programs the service started (from the kernel's process
// events) and the CPU time of the service and of everything it started (its own control group).
//
//   ArmedWithoutClient: nobody connected, nothing changing.
//     Goal: at most 0.25 programs and 1 ms per tick.
//   ArmedWithTunnel: a client that reads every 4 seconds as the application does, and the
//     stand-in tunnel up, whose probe every 15 seconds (curl through the tunnel) counts.
//     Goal: at most 1.5 programs and 4 ms per tick.
//
// A minute holds one backstop upkeep, which reads the network (netstat, arp) and the filter
// (one pfctl run) even though nothing changed.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "Controller.h"
#include "Records/Response.h"
#include "TestSupport/CpuGroup.h"
#include "TestSupport/ProcessEvents.h"
#include "TestSupport/ServiceHarness.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto window = 60s;

// CPU time of a running process's threads so far, in milliseconds (the scheduler's own count).
double threadsMilliseconds(pid_t pid) {
    double total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream in(task.path() / "schedstat");
        double nanoseconds = 0;
        if (in >> nanoseconds) total += nanoseconds / 1e6;
    }
    return total;
}

double tunnelsMilliseconds(const testing::ServiceHarness& service) {
    double total = 0;
    for (pid_t pid : service.singBoxes()) total += threadsMilliseconds(pid);
    return total;
}

Response perform(testing::ServiceClient& client, const Request& request) {
    auto response = client.perform(request);
    if (!response) throw std::runtime_error("the service did not answer");
    if (response->error) throw std::runtime_error("the service failed: " + message(*response->error));
    return *response;
}

// Programs and CPU over the window, from the moment the service has settled after its setup;
// `during` runs every 4 seconds.
void measure(benchmark::State& state, testing::ServiceHarness& service, const std::function<void()>& during) {
    // Long enough for the upkeep after the setup's own notices to have run and rested.
    std::this_thread::sleep_for(2 * Controller::tickInterval);
    testing::CpuGroup group(service.pid());
    testing::ProcessEvents events(service.pid());
    const double before = group.milliseconds();
    const double ownBefore = threadsMilliseconds(service.pid()), tunnelBefore = tunnelsMilliseconds(service);
    const auto begin = Clock::now(), end = begin + window;
    int programs = 0;
    for (auto next = begin + 4s; next < end; next += 4s) {
        programs += events.until(next);
        if (during) during();
    }
    programs += events.until(end);
    const double cpu = group.milliseconds() - before;
    const double own = threadsMilliseconds(service.pid()) - ownBefore;
    const double tunnel = tunnelsMilliseconds(service) - tunnelBefore;
    const double ticks = static_cast<double>(window / Controller::tickInterval);
    // Where it went: the service's own threads, the sing-box it runs, the programs it started.
    state.counters["service_ms_per_tick"] = own / ticks;
    state.counters["singbox_ms_per_tick"] = tunnel / ticks;
    state.counters["programs_per_tick"] = programs / ticks;
    state.counters["cpu_ms_per_tick"] = cpu / ticks;
    state.counters["ticks"] = ticks;
}

void ArmedWithoutClient(benchmark::State& state) {
    if (!testing::runningAsRoot()) {
        state.SkipWithError("needs root for network namespaces, tun devices and nftables");
        return;
    }
    for (auto _ : state) {
        testing::ServiceHarness service;
        service.start();
        {
            auto client = service.connect();
            auto read = perform(*client, testing::readRequest());
            perform(*client, testing::strictRequest(read.state.revision));
            client->end();
            if (!client->relayEnded(5s)) throw std::runtime_error("the client did not end");
        }
        measure(state, service, {});
        if (!service.tablePresent()) state.SkipWithError("the kill switch is gone");
        state.SetLabel("goal: at most 0.25 programs and 1 ms per tick");
    }
}

void ArmedWithTunnel(benchmark::State& state) {
    if (!testing::runningAsRoot()) {
        state.SkipWithError("needs root for network namespaces, tun devices and nftables");
        return;
    }
    for (auto _ : state) {
        testing::ServiceHarness service;
        service.serveProbe();
        service.start();
        auto client = service.connect();
        auto read = perform(*client, testing::readRequest());
        auto armed = perform(*client, testing::strictRequest(read.state.revision));
        auto connected = perform(*client, testing::applyRequest(armed.state.revision));
        if (connected.state.mode != Mode::vpn) throw std::runtime_error("no tunnel");
        bool up = true;
        measure(state, service, [&] {
            auto polled = client->perform(testing::readRequest());
            up = up && polled && !polled->error && polled->state.mode == Mode::vpn;
        });
        if (!up) state.SkipWithError("the tunnel or its protection failed");
        state.SetLabel("goal: at most 1.5 programs and 4 ms per tick");
        perform(*client, Request{Action{Action::Stop{}}, 0});
    }
}

BENCHMARK(ArmedWithoutClient)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(ArmedWithTunnel)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
}  // namespace velmor
