// The service's reader of incoming messages at the largest size it takes: its peak memory, as a
// multiple of the message size, for a message it refuses (a command padded with empty objects,
// the costliest JSON to hold as a document) and for one it accepts (the install action).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <benchmark/benchmark.h>

#include "Records/Request.h"
#include "Support/Json.h"

namespace velmor {
namespace {

// Resident memory now, in kilobytes.
long residentKilobytes() {
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// What one decoding adds at its peak to the memory already resident, per message byte: measured
// in a child, whose high-water mark starts at what it shares with us.
double peakGrowthPerByte(const std::string& message, bool accepted, benchmark::State& state) {
    long before = residentKilobytes();
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) _exit(Request::decode(message).has_value() == accepted ? 0 : 1);
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        state.SkipWithError("unexpected outcome");
    return static_cast<double>(usage.ru_maxrss - before) * 1024.0 / static_cast<double>(message.size());
}

// The message, built in place at its final capacity so that building it sets no higher peak
// than holding it.
std::string paddedMessage(const std::string& head, const std::string& tail) {
    std::string text;
    text.reserve(Request::maxMessage);
    text += head;
    text += "{}";
    while (text.size() + tail.size() + 3 <= Request::maxMessage) text += ",{}";
    text += tail;
    return text;
}

void measure(benchmark::State& state, const std::string& message, bool accepted) {
    for (auto _ : state) {
        auto request = Request::decode(message);
        if (request.has_value() != accepted) state.SkipWithError("unexpected outcome");
        benchmark::DoNotOptimize(request);
    }
    state.counters["peakPerMessageByte"] = peakGrowthPerByte(message, accepted, state);
    state.counters["messageBytes"] = static_cast<double>(message.size());
}

void RefusedPaddedCommand(benchmark::State& state) {
    static const std::string message = paddedMessage(R"({"action":{"read":{}},"revision":1,"pad":[)", "]}");
    measure(state, message, false);
}
BENCHMARK(RefusedPaddedCommand)->Unit(benchmark::kMillisecond)->Iterations(3);

void AcceptedPaddedInstall(benchmark::State& state) {
    static const std::string message = paddedMessage(
        R"({"action":{"installRules":{"_0":")" + json::base64Encode(std::string(Request::installArchiveSize(), 'Z')) +
            R"("}},"revision":1,"pad":[)",
        "]}");
    measure(state, message, true);
}
BENCHMARK(AcceptedPaddedInstall)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace velmor
