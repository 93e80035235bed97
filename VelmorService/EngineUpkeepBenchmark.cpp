// One full upkeep, as the service runs it after a change notice and at its backstop: a read
// through the session with nothing changed, strict protection armed through the pfctl stand-in
// and the stand-in tunnel up, in network namespaces of the benchmark's own (root only), with no
// controller in between to share one reading or to reuse what the last upkeep verified. Reported
// per upkeep: CPU time of the engine and of every program it started (waited for), and how many
// programs it started, counted from the kernel's process events.
//
// Goal: at most 5 programs and 5 ms of CPU per upkeep: the session reads the network twice here
// (netstat -rn and arp -n each time; the service's controller shares one reading), and an
// unchanged anchor costs one pfctl run (-a <anchor> -s all). The service at rest, where upkeeps
// start nothing until the kernel reports a change, is ServiceUpkeepBenchmark.

#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <memory>
#include <stdexcept>

#include "Engine.h"
#include "Records/Request.h"
#include "Session/Session.h"
#include "TestSupport/ConfigurationSamples.h"
#include "TestSupport/LiveEngine.h"
#include "TestSupport/ProcessEvents.h"

namespace velmor {
namespace {

double cpuMilliseconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        ::getrusage(who, &usage);
        total += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
    }
    return total;
}

struct Bench {
    testing::LiveEngine live;
    std::shared_ptr<Engine> engine;
    std::unique_ptr<Session> session;

    Bench() {
        if (!live.home.ping("192.168.77.1")) throw std::runtime_error("no uplink");
        engine = std::shared_ptr<Engine>(live.makeEngine());
        Engine* e = engine.get();
        session = std::make_unique<Session>(
            engine, [e](bool running) { return SystemNetwork::read(running || e->standbyRunning()); },
            [](const Uplink&, std::span<const std::uint8_t>) { return false; });
        auto plan = testing::samplePlan(false);
        plan.endpoint.host = "203.0.113.7";
        for (Action::Value action : {Action::Value(Action::Protect{Protection(ProtectionMode::strict, {}, {})}),
                                     Action::Value(Action::Apply{plan})}) {
            auto response = perform(action);
            if (response.error) throw std::runtime_error("setup failed: " + message(*response.error));
        }
        if (!engine->running()) throw std::runtime_error("no tunnel");
    }
    ~Bench() {
        try {
            perform(Action::Stop{});
            perform(Action::Protect{std::nullopt});
        } catch (...) {
        }
    }

    Response perform(Action::Value action) {
        return live.inside([&] { return session->perform(Request{Action{std::move(action)}, session->state().revision}); });
    }
};

void UpkeepAtRest(benchmark::State& state) {
    if (!testing::runningAsRoot()) {
        state.SkipWithError("needs root for network namespaces, tun devices and nftables");
        return;
    }
    auto bench = std::make_unique<Bench>();
    testing::ProcessEvents events;
    // A first tick settles what the setup left (the anchor with the tunnel's device, the reading).
    bench->perform(Action::Read{});
    events.drain();
    double cpu = 0;
    int programs = 0;
    for (auto _ : state) {
        const double before = cpuMilliseconds();
        auto response = bench->perform(Action::Read{});
        cpu += cpuMilliseconds() - before;
        if (response.error || response.state.mode != Mode::vpn) state.SkipWithError("the tunnel or its protection failed");
        programs += events.count(20);
    }
    const double ticks = static_cast<double>(state.iterations());
    state.counters["cpu_ms"] = cpu / ticks;
    state.counters["programs"] = programs / ticks;

}

// Well inside the 15 seconds after which strict protection probes the tunnel again.
BENCHMARK(UpkeepAtRest)->Unit(benchmark::kMillisecond)->Iterations(40)->Repetitions(3);

}  // namespace
}  // namespace velmor

BENCHMARK_MAIN();
