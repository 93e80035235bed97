// The control socket under hostile clients, against the real service program in network
// namespaces of the benchmark's own (root only).
//
// HostileConnections: the bound application, and every other slot held by a genuine client that
// announces a frame of the largest length and then sends one byte (announced), all of it but the
// last byte (nearlySent), or all of it, JSON that is no request (complete: decoded and refused
// one at a time). Reported: the service's peak resident memory (VmHWM) in MB. Goal: at most
// 64 MB. A complete largest frame costs its decoding on top (about twice its size, as one
// largest request of the application's own does).
//
// LargeProgramAdmission: the time from a client's start to the service's answer for it, the
// client's program being a 64 GiB sparse file (refused by its size), a program just under the
// hashing bound (hashed once, then refused by its hash) and the genuine client (admitted; its
// first answer). Goal: refused or admitted in under 50 ms.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "ControlListener.h"
#include "Records/ServiceIdentity.h"
#include "TestSupport/ServiceHarness.h"

namespace velmor {
namespace {

using namespace std::chrono_literals;

std::string header(std::uint64_t call, std::uint32_t length) {
    auto bytes = controlframe::encodeHeader(call, length);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

enum class Hostile { announced, nearlySent, complete };

std::string hostileFrame(Hostile kind) {
    auto length = static_cast<std::uint32_t>(controlframe::maxRequest);
    switch (kind) {
    case Hostile::announced: return header(9, length) + "{";
    case Hostile::nearlySent: return header(9, length) + std::string(length - 1, ' ');
    case Hostile::complete: break;
    }
    // Empty objects: the costliest JSON to hold as a document.
    std::string body = "[{}";
    while (body.size() + 4 <= length) body += ",{}";
    body += "]";
    body.resize(length, ' ');
    return header(9, length) + body;
}

void HostileConnections(benchmark::State& state, Hostile kind) {
    if (!testing::runningAsRoot()) {
        state.SkipWithError("needs root for network namespaces");
        return;
    }
    for (auto _ : state) {
        testing::ServiceHarness service;
        service.start();
        auto application = service.connect();
        if (!application->perform(testing::readRequest())) state.SkipWithError("the application was refused");
        state.counters["rest_MB"] = static_cast<double>(service.residentKilobytes()) / 1024.0;
        std::vector<std::unique_ptr<testing::ServiceClient>> hostile;
        const std::string bytes = hostileFrame(kind);
        for (std::size_t i = 0; i + 1 < ControlListener::maxConnections; ++i) hostile.push_back(service.connect());
        // Each sender blocks once the service stops reading it, until its frame is overdue.
        std::vector<std::thread> senders;
        for (auto& client : hostile) senders.emplace_back([&client, &bytes] { client->sendBytes(bytes); });
        std::this_thread::sleep_for(3s);
        if (!application->perform(testing::readRequest())) state.SkipWithError("the application was not answered");
        for (auto& sender : senders) sender.join();
        if (!application->perform(testing::readRequest())) state.SkipWithError("the application was not answered");
        state.counters["peak_MB"] = static_cast<double>(service.peakKilobytes()) / 1024.0;
    }
}

BENCHMARK_CAPTURE(HostileConnections, announced, Hostile::announced)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(HostileConnections, nearlySent, Hostile::nearlySent)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(HostileConnections, complete, Hostile::complete)->Unit(benchmark::kMillisecond)->Iterations(1);

enum class Program { sparse, atTheBound, genuine };

void LargeProgramAdmission(benchmark::State& state, Program kind) {
    if (!testing::runningAsRoot()) {
        state.SkipWithError("needs root for network namespaces");
        return;
    }
    testing::ServiceHarness service;
    auto program = service.relay();
    if (kind != Program::genuine) {
        program = service.root() / "client" / "large-relay";
        std::filesystem::copy_file(service.relay(), program);
        std::filesystem::resize_file(program, kind == Program::sparse ? std::uintmax_t{64} << 30
                                                                      : ProgramHashes::maxProgramSize - 4096);
        std::filesystem::permissions(program, std::filesystem::perms(0755));
    }
    double total = 0;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        service.start();
        state.ResumeTiming();
        auto begun = std::chrono::steady_clock::now();
        auto client = service.connect(testing::consoleUid, program);
        auto answer = client->call(testing::readRequest(), 10s);
        auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begun).count();
        if ((kind == Program::genuine) != answer.has_value()) state.SkipWithError("unexpected answer");
        total += took;
        ++runs;
        state.PauseTiming();
        client.reset();
        service.kill();
        state.ResumeTiming();
    }
    state.counters["first_answer_ms"] = total / runs;
    std::filesystem::remove(service.root() / "client" / "large-relay");
}

BENCHMARK_CAPTURE(LargeProgramAdmission, sparse64GiB, Program::sparse)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(LargeProgramAdmission, atTheHashingBound, Program::atTheBound)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK_CAPTURE(LargeProgramAdmission, genuine, Program::genuine)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace velmor
