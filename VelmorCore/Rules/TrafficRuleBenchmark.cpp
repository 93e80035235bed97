// The package check against `sha256sum` of the same files, measured in one run: the built-in
// package, and a package of the size published releases reach (about 7 MB of rule sets).
//
// Goal: checkPackage costs at most twice the wall time of `sha256sum` over the manifest and the
// nine rule sets. The "ratio" counter is check time over sha256sum time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Process/ChildProcess.h"
#include "Rules/RuleBundle.h"
#include "Rules/TrafficRule.h"
#include "Support/Crypto.h"
#include "TestSupport/RulePackages.h"

namespace velmor {
namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::vector<std::string> packageFiles(const std::filesystem::path& folder) {
    std::vector<std::string> files = {(folder / "manifest.json").string()};
    for (const auto& name : TrafficRule::packageLists()) files.push_back((folder / "sing-box" / (name + ".srs")).string());
    return files;
}

void compare(benchmark::State& state, const std::filesystem::path& folder) {
    ToolRequest sum{"/usr/bin/sha256sum", packageFiles(folder)};
    double check = 0, plain = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        TrafficRule::checkPackage(folder);
        auto checked = millisecondsSince(start);
        check += checked;
        start = Clock::now();
        if (!runTool(sum).succeeded()) throw std::runtime_error("sha256sum failed");
        plain += millisecondsSince(start);
        state.SetIterationTime(checked / 1e3);
    }
    auto n = static_cast<double>(state.iterations());
    state.counters["check_ms"] = check / n;
    state.counters["sha256sum_ms"] = plain / n;
    state.counters["ratio"] = check / plain;
}

void BuiltInPackage(benchmark::State& state) {
    compare(state, std::filesystem::path(VELMOR_BUILTIN_RULES_DIR) / std::string(RuleBundle::version));
}

// A signed release folder with nine rule sets of random bytes, 7 MB in all, made once and removed
// with its temporary folder when the program ends.
void LargePackage(benchmark::State& state) {
    static const std::unique_ptr<testing::ReleasePackage> package = [] {
        auto p = std::make_unique<testing::ReleasePackage>();
        std::size_t each = 7'000'000 / p->files.lists.size();
        for (auto& [name, content] : p->files.lists) {
            auto bytes = crypto::randomBytes(each);
            content.assign(bytes.begin(), bytes.end());
        }
        p->write();
        return p;
    }();
    compare(state, package->folder);
}

BENCHMARK(BuiltInPackage)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(LargePackage)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace velmor

BENCHMARK_MAIN();
