// The kill switch at rest and on change, through the pfctl stand-in, in network namespaces of
// the benchmark's own (root only). Each install runs in a child of its own whose descendants are
// counted and timed (TestSupport/ProcessUsage.h).
//
// Goals: an unchanged install costs at most 5 ms of CPU, started programs included; a changed
// one takes at most twice the wall time of loading the same tables with `nft -f`.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "LinuxPlatform/PacketFilter/PfTranslator.h"
#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Network/Network.h"
#include "Process/ChildProcess.h"
#include "Protection/PacketFilter.h"
#include "Protection/PfctlRunner.h"
#include "Protection/Protection.h"
#include "Support/Unicode.h"
#include "TestSupport/NetNamespace.h"
#include "TestSupport/ProcessUsage.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

using testing::NetNamespace;
using testing::Usage;

constexpr std::uint32_t group = 1234567;

// The service keeps the stand-in's state in /run, a tmpfs on Debian, where the state's durable
// writes cost nothing; the benchmark's folder is on one too.
struct OnTmpfs {
    OnTmpfs() {
        if (std::filesystem::is_directory("/dev/shm")) ::setenv("TMPDIR", "/dev/shm", 1);
    }
};

// Two namespaces alike, each with an uplink: one for the stand-in, one for plain `nft -f`.
struct Bench {
    OnTmpfs tmpfs;
    testing::TempDir dir;
    NetNamespace home{"pfbench"}, peer{"pfbenchpeer"}, plain{"pfbenchnft"}, plainPeer{"pfbenchnftpeer"};
    // With the tunnel up and without it: the change an upkeep meets most.
    std::vector<std::string> texts;
    std::vector<std::string> batches;
    std::unique_ptr<PacketFilter> filter;
    std::size_t loaded = 0;

    Bench() {
        home.addVeth("en0", peer, "p0");
        plain.addVeth("en0", plainPeer, "p0");
        for (auto tunnel : {std::optional<std::string>("utun7"), std::optional<std::string>()}) {
            auto text = PacketFilter::rules(Protection(ProtectionMode::strict, {}, {"10.77.0.0/24"}), Network{}, tunnel,
                                            group);
            texts.push_back(text);
            batches.push_back(dir.write("batch" + std::to_string(batches.size()) + ".nft", pf::replaceBatch(pf::translate(text))));
        }
        // PfctlRunner's call, with the stand-in's state file in the benchmark's folder.
        auto state = dir.file("state");
        auto run = [state](const std::vector<std::string>& arguments, const std::optional<std::string>& input) {
            ToolRequest request;
            request.path = testing::standInDir() + "/pfctl";
            request.arguments = arguments;
            request.input = input;
            request.environment = {"LC_ALL=C", "PATH=/sbin:/usr/sbin:/bin:/usr/bin", "VELMOR_PFCTL_STATE=" + state};
            auto result = runTool(request);
            if (!result.succeeded()) throw pfctlFailure(arguments);
            return unicode::repairUtf8(result.output);
        };
        filter = std::make_unique<PacketFilter>(group, dir.file("token"), run);
        home.within([&] { filter->install(texts[0]); });
        ToolRequest load{platform().nft, {"-f", batches[0]}};
        if (!plain.within([&] { return runTool(load).succeeded(); })) throw std::runtime_error("nft -f failed");
    }
    ~Bench() {
        try {
            home.within([&] { filter->remove(); });
        } catch (...) {
        }
    }
};

Bench* bench(benchmark::State& state) {
    if (!testing::runningAsRoot()) {
        state.SkipWithError("needs root for network namespaces and nftables");
        return nullptr;
    }
    static Bench b;
    return &b;
}

void report(benchmark::State& state, const Usage& total, std::int64_t iterations) {
    auto n = static_cast<double>(iterations);
    state.counters["cpu_ms"] = total.cpuMilliseconds / n;
    state.counters["processes"] = static_cast<double>(total.processes) / n;
    state.counters["wall_ms"] = total.wallMilliseconds / n;
}

void add(Usage& total, const Usage& one) {
    total.cpuMilliseconds += one.cpuMilliseconds;
    total.wallMilliseconds += one.wallMilliseconds;
    total.processes += one.processes;
}

// The upkeep's install of the text already in place: CPU time with children, programs started.
void UnchangedInstall(benchmark::State& state) {
    auto* b = bench(state);
    if (!b) return;
    // The driver's memory of the last install lives in this process; each measured child
    // inherits it.
    b->home.within([&] { b->filter->install(b->texts[0]); });
    b->loaded = 0;
    Usage total;
    for (auto _ : state) {
        auto usage = testing::measureUsage(b->home, [&] { b->filter->install(b->texts[b->loaded]); });
        state.SetIterationTime(usage.wallMilliseconds / 1e3);
        add(total, usage);
    }
    report(state, total, state.iterations());
}

// An install of the other text, against `nft -f` of the other tables in the plain namespace.
void ChangedInstall(benchmark::State& state) {
    auto* b = bench(state);
    if (!b) return;
    Usage total, plain;
    for (auto _ : state) {
        auto next = 1 - b->loaded;
        // This process's driver keeps its memory of the first install, which never matches the
        // anchor again: every measured child loads.
        auto usage = testing::measureUsage(b->home, [&] { b->filter->install(b->texts[next]); });
        b->loaded = next;
        ToolRequest load{platform().nft, {"-f", b->batches[next]}};
        auto nft = testing::measureUsage(b->plain, [&] {
            if (!runTool(load).succeeded()) throw std::runtime_error("nft -f failed");
        });
        state.SetIterationTime(usage.wallMilliseconds / 1e3);
        add(total, usage);
        add(plain, nft);
    }
    report(state, total, state.iterations());
    state.counters["nft_f_ms"] = plain.wallMilliseconds / static_cast<double>(state.iterations());
    state.counters["vs_nft_f"] = plain.wallMilliseconds > 0 ? total.wallMilliseconds / plain.wallMilliseconds : 0;
}

// Repeated, for the median on a busy machine.
BENCHMARK(UnchangedInstall)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(3);
BENCHMARK(ChangedInstall)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0)->Repetitions(3);

}  // namespace
}  // namespace velmor

BENCHMARK_MAIN();
