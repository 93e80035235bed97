// Importing a full-size base64 list of vless links, against reading the same file and decoding
// its base64 alone. Goal: the import costs at most 3 times that, unwrapped and wrapped alike.
// On both sides the result is let go outside the measured time: the caller keeps the servers,
// and freeing thousands of them later is no part of importing them.
//
// Letting go does not end when the timer is paused, though: the C library gives the freed top of
// its heap back to the kernel, and the next iteration faults those pages in again inside the
// measured time (thousands for the import's many small blocks, next to none for the reference's
// two large buffers). So neither side is left to the library's own thresholds: each is measured
// with the heap kept between iterations (memory reused, as in a process that imports again) and
// with the heap handed back in the paused part (every page fresh, as in a first import).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <openssl/evp.h>

#include "Subscription/Subscription.h"
#include "Support/Failure.h"
#include "Support/Json.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

constexpr double goal = 3.0;

std::string link(std::size_t n) {
    char uuid[37];
    std::snprintf(uuid, sizeof uuid, "%08zx-2222-4333-8444-%012zx", n, n * 7919);
    std::string host = "node" + std::to_string(n) + ".provider.example";
    std::string name = "%D0%A1%D0%B5%D1%80%D0%B2%D0%B5%D1%80%20" + std::to_string(n);  // "Сервер n"
    if (n % 4 == 3)
        return "vless://" + std::string(uuid) + "@" + host + ":443?encryption=none&security=tls&type=ws&path=%2Fws" +
               "&host=cdn.example&sni=cdn.example&fp=firefox&alpn=h2,http%2F1.1#" + name;
    return "vless://" + std::string(uuid) + "@" + host + ":" + std::to_string(1000 + n % 60000) +
           "?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.example.com&fp=chrome" +
           "&pbk=Ob6wG1bXcz8oH4Vh7kQy2Zr3Tq9Lm5Pn0Sd1Ue6Wf8A&sid=6ba85179e30d4fc2&type=tcp#" + name;
}

// Links until the base64 body (wrapped or not) would pass the body limit.
struct Body {
    std::string text;
    std::size_t servers = 0;
};

std::string wrap(const std::string& text, std::size_t width) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += width) out.append(text, i, width).append("\r\n");
    return out;
}

Body body(std::size_t width) {
    auto encodedSize = [&](std::size_t plain) {
        std::size_t size = (plain + 2) / 3 * 4;
        return width ? size + (size + width - 1) / width * 2 : size;
    };
    std::string list;
    std::size_t count = 0;
    for (;; ++count) {
        std::string line = link(count) + "\n";
        if (encodedSize(list.size() + line.size()) > Subscription::bodyLimit) break;
        list += line;
    }
    std::string encoded = json::base64Encode(list);
    return {width ? wrap(encoded, width) : encoded, count};
}

// The whole file in one read.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    std::string content(static_cast<std::size_t>(file.tellg()), '\0');
    file.seekg(0);
    file.read(content.data(), static_cast<std::streamsize>(content.size()));
    return content;
}

struct Fixture {
    testing::TempDir dir;
    std::map<std::size_t, std::string> paths;  // by wrap width, 0 for none

    Fixture() {
        for (std::size_t width : {0, 76}) {
            Body b = body(width);
            paths[width] = dir.write("list-" + std::to_string(width), b.text);
            // The same servers out, every one, in list order.
            auto servers = Subscription::parse(b.text);
            if (servers.size() != b.servers || servers.front().name != "Сервер 0") {
                std::fprintf(stderr, "import of the %zu-column list gave %zu servers, not %zu\n", width,
                             servers.size(), b.servers);
                std::exit(1);
            }
        }
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

// The reference: the file read whole and decoded by OpenSSL's base64 decoder, which passes over
// line breaks by itself.
// Least CPU time of a single iteration, by benchmark and list: on a busy machine the one least
// disturbed by everything else it runs.
std::map<std::string, double> least;

double threadSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void keepLeast(const std::string& name, double seconds) {
    auto [it, added] = least.emplace(name, seconds);
    if (!added) it->second = std::min(it->second, seconds);
}

// How freed memory is treated between iterations: the benchmark's second argument.
enum Heap : std::int64_t { kept, returned };

const char* heapName(std::int64_t heap) { return heap == kept ? "kept" : "returned"; }

// Sets the library up for the regime before the first iteration.
void setUp(Heap heap) {
    if (heap == kept) {
        // Nothing goes back to the kernel, and large blocks come from the heap too.
        mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
    } else {
        mallopt(M_TRIM_THRESHOLD, 128 << 10);
        mallopt(M_MMAP_THRESHOLD, 128 << 10);
    }
}

// Runs in the paused part, after the result is freed.
void letGo(Heap heap) {
    if (heap == returned) malloc_trim(0);
}

std::string keyOf(const char* side, const benchmark::State& state) {
    return std::string(side) + "/" + std::to_string(state.range(0)) + "/" + heapName(state.range(1));
}

// Reads and decodes the file as the reference does; none when it is not base64. The caller lets
// the bytes go outside the measured time, as the import's caller keeps its servers.
std::optional<std::vector<unsigned char>> decodeOnce(const std::string& path) {
    std::string text = readFile(path);
    std::vector<unsigned char> out(text.size() / 4 * 3 + 3);
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> context(EVP_ENCODE_CTX_new(),
                                                                           EVP_ENCODE_CTX_free);
    EVP_DecodeInit(context.get());
    int size = 0, tail = 0;
    if (EVP_DecodeUpdate(context.get(), out.data(), &size, reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size())) < 0 ||
        EVP_DecodeFinal(context.get(), out.data() + size, &tail) != 1)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(size + tail));
    return out;
}

// One timed reference run: its CPU seconds, its bytes let go in the paused part. None (the state
// told) when the file is not base64.
std::optional<double> timedDecode(benchmark::State& state, Heap heap, const std::string& path) {
    double started = threadSeconds();
    auto out = decodeOnce(path);
    if (!out) {
        state.SkipWithError("not base64");
        return std::nullopt;
    }
    benchmark::DoNotOptimize(out);
    double seconds = threadSeconds() - started;
    state.PauseTiming();
    out = {};
    letGo(heap);
    state.ResumeTiming();
    return seconds;
}

// One timed import: its CPU seconds, its servers let go in the paused part.
double timedImport(benchmark::State& state, Heap heap, const std::string& path) {
    double started = threadSeconds();
    auto servers = Subscription::parse(readFile(path));
    benchmark::DoNotOptimize(servers);
    double seconds = threadSeconds() - started;
    state.PauseTiming();
    servers = {};
    letGo(heap);
    state.ResumeTiming();
    return seconds;
}

const std::string& pathOf(const benchmark::State& state) {
    return fixture().paths.at(static_cast<std::size_t>(state.range(0)));
}

Heap heapOf(const benchmark::State& state) {
    auto heap = static_cast<Heap>(state.range(1));
    setUp(heap);
    return heap;
}

void ReadAndDecode(benchmark::State& state) {
    const std::string name = keyOf("decode", state);
    const Heap heap = heapOf(state);
    for (auto _ : state) {
        auto seconds = timedDecode(state, heap, pathOf(state));
        if (!seconds) break;
        keepLeast(name, *seconds);
    }
}

void ReadAndImport(benchmark::State& state) {
    const std::string name = keyOf("import", state);
    const Heap heap = heapOf(state);
    for (auto _ : state) keepLeast(name, timedImport(state, heap, pathOf(state)));
}

// Ratios of an import to a reference run right before it, by list and heap regime. The two
// separate benchmarks above run seconds apart, and this machine's speed drifts by half between
// them; a pair shares its moment, so the median of the pairs' ratios holds still.
std::map<std::string, std::vector<double>> pairedRatios;

void DecodeThenImport(benchmark::State& state) {
    auto& ratios = pairedRatios[keyOf("paired", state)];
    const Heap heap = heapOf(state);
    for (auto _ : state) {
        auto decoded = timedDecode(state, heap, pathOf(state));
        if (!decoded) break;
        ratios.push_back(timedImport(state, heap, pathOf(state)) / *decoded);
    }
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// A full-size document of over a million empty objects and a number: about a second at most,
// where a parse quadratic in the length of one list would take minutes.
void DocumentOfEmptyObjects(benchmark::State& state) {
    std::string body = "{\"outbounds\":[";
    while (body.size() < Subscription::bodyLimit - 8) body += "{},";
    body += "1]}";
    for (auto _ : state) {
        try {
            Subscription::parse(body);
            state.SkipWithError("accepted");
        } catch (Failure) {
        }
    }
}

BENCHMARK(DocumentOfEmptyObjects)->Unit(benchmark::kMillisecond);
BENCHMARK(ReadAndDecode)
    ->ArgNames({"wrap", "heap"})
    ->ArgsProduct({{0, 76}, {kept, returned}})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);
BENCHMARK(ReadAndImport)
    ->ArgNames({"wrap", "heap"})
    ->ArgsProduct({{0, 76}, {kept, returned}})
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5);
BENCHMARK(DecodeThenImport)
    ->ArgNames({"wrap", "heap"})
    ->ArgsProduct({{0, 76}, {kept, returned}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// Keeps each benchmark's median CPU time per iteration, by list, for the ratios printed at the end.
class Recorder : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> medians;

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace
}  // namespace velmor

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    velmor::fixture();
    velmor::Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    auto report = [](const char* what, double ratio) {
        std::printf("  %-26s %5.2f (goal at most %.0f)%s\n", what, ratio, velmor::goal,
                    ratio <= velmor::goal ? "" : "  NOT MET");
    };
    for (const char* width : {"0", "76"})
        for (auto heap : {velmor::kept, velmor::returned}) {
            const std::string args = std::string("wrap:") + width + "/heap:" + std::to_string(heap);
            const std::string key = std::string(width) + "/" + velmor::heapName(heap);
            std::printf("import / (read + base64 decode), wrap %s, heap %s:\n", width, velmor::heapName(heap));
            auto decode = recorder.medians.find("ReadAndDecode/" + args);
            auto import = recorder.medians.find("ReadAndImport/" + args);
            if (decode != recorder.medians.end() && import != recorder.medians.end())
                report("median of repetitions", import->second / decode->second);
            auto fastestDecode = velmor::least.find("decode/" + key);
            auto fastestImport = velmor::least.find("import/" + key);
            if (fastestDecode != velmor::least.end() && fastestImport != velmor::least.end())
                report("least single iteration", fastestImport->second / fastestDecode->second);
            auto paired = velmor::pairedRatios.find("paired/" + key);
            if (paired != velmor::pairedRatios.end() && !paired->second.empty())
                report("median of paired runs", velmor::median(paired->second));
        }
    benchmark::Shutdown();
    return 0;
}
