// One upkeep tick at rest, as the service runs it every 5 seconds: a read through the session with
// nothing changed, strict protection armed through the pfctl stand-in and the stand-in tunnel up,
// in network namespaces of the benchmark's own (root only). Reported per tick: CPU time of the
// service and of every program it started (waited for), and how many programs it started,
// counted from the kernel's process events.
//
// Goal: at most 4 programs and 5 ms of CPU per tick. The tick's own tool runs set a floor above
// it: the session reads the network twice (netstat -rn and arp -n each time) and an unchanged
// anchor still costs three pfctl readings (-sr, -a <anchor> -sr, -s info), so 7 programs; the
// test's pfctl wrapper is a shell that execs the stand-in, which may run nft itself.

#include <benchmark/benchmark.h>

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>

#include "Engine.h"
#include "Records/Request.h"
#include "Session/Session.h"
#include "TestSupport/ConfigurationSamples.h"
#include "TestSupport/LiveEngine.h"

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

// The kernel's fork events, kept for the descendants of this process.
class ProcessEvents {
public:
    ProcessEvents() : fd_(::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR)) {
        if (fd_ < 0) throw std::runtime_error("no process connector");
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = CN_IDX_PROC;
        address.nl_pid = 0;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind the process connector");
        listen(PROC_CN_MCAST_LISTEN);
    }
    ~ProcessEvents() {
        listen(PROC_CN_MCAST_IGNORE);
        ::close(fd_);
    }

    // Drops what arrived so far, keeping the family tree up to date.
    void drain() { (void)count(0); }

    // Programs started by this process or its descendants since the last call, waiting up to
    // `settle` ms for late events.
    int count(int settle) {
        int started = 0;
        alignas(nlmsghdr) char buffer[8192];
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, settle) <= 0) return started;
            ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) return started;
            for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, static_cast<unsigned>(n));
                 header = NLMSG_NEXT(header, n)) {
                auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
                auto* event = reinterpret_cast<proc_event*>(message->data);
                if (event->what != proc_event::PROC_EVENT_FORK) continue;
                const auto& fork = event->event_data.fork;
                if (fork.child_pid != fork.child_tgid) continue;  // a thread
                if (!family_.count(fork.parent_tgid)) continue;
                family_.insert(fork.child_tgid);
                ++started;
            }
        }
    }

private:
    void listen(proc_cn_mcast_op op) {
        alignas(nlmsghdr) char buffer[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
        auto* header = reinterpret_cast<nlmsghdr*>(buffer);
        header->nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
        header->nlmsg_type = NLMSG_DONE;
        header->nlmsg_pid = static_cast<__u32>(::getpid());
        auto* message = static_cast<cn_msg*>(NLMSG_DATA(header));
        message->id.idx = CN_IDX_PROC;
        message->id.val = CN_VAL_PROC;
        message->len = sizeof(proc_cn_mcast_op);
        std::memcpy(message->data, &op, sizeof op);
        if (::send(fd_, header, header->nlmsg_len, 0) < 0) throw std::runtime_error("process connector refused");
    }

    int fd_;
    std::set<pid_t> family_{::getpid()};
};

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
    ProcessEvents events;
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
