#pragma once

// Throw-away network namespaces for tests that need real interfaces and routes (root only).
//
//     NetNamespace home("reader"), isp("router");
//     home.addVeth("en0", isp, "r0");
//     home.addAddress("en0", "192.168.77.2/24");
//     isp.addAddress("r0", "192.168.77.1/24");
//     home.addRoute("default via 192.168.77.1 dev en0");
//     auto result = home.run({standInDir() + "/netstat", "-rn"});
//     auto network = home.within([] { return SystemNetwork::read(false); });
//
// Everything created inside goes away with the namespace when the object is destroyed, also
// when a test fails half-way. Names carry the pid and a counter, so parallel tests never meet.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace velmor::testing {

struct CommandResult {
    // Exit status; -1 when the program could not start, died by a signal or ran too long.
    int status = -1;
    std::string output;
    std::string errors;
};

// Runs argv[0] (an absolute path) with the rest as arguments, in this process's namespaces.
CommandResult runCommand(const std::vector<std::string>& argv, int timeoutSeconds = 20);

class NetNamespace {
public:
    // Creates "velmor-<what>-<pid>-<n>" with its loopback up; throws std::runtime_error on failure.
    explicit NetNamespace(const std::string& what);
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    const std::string& name() const { return name_; }

    // `ip -n <name> args...`; throws std::runtime_error carrying ip's message when it fails.
    void ip(const std::vector<std::string>& args) const;
    // Same, with the arguments given as one blank-separated text.
    void ip(const std::string& args) const;

    // A veth pair: `device` in this namespace, `peerDevice` in `peer`; both are brought up.
    void addVeth(const std::string& device, const NetNamespace& peer, const std::string& peerDevice) const;
    // A persistent tun device without a reader (so without carrier), brought up.
    void addTun(const std::string& device) const;
    // `ip address add <address> dev <device>`; IPv6 addresses skip duplicate detection.
    void addAddress(const std::string& device, const std::string& address) const;
    // `ip route add <route>`, e.g. "10.20.0.0/16 via 10.8.0.1 dev utun4".
    void addRoute(const std::string& route) const;
    void setMac(const std::string& device, const std::string& mac) const;

    // Runs a program inside the namespace (fork, setns, exec) and collects its output.
    CommandResult run(const std::vector<std::string>& argv, int timeoutSeconds = 20) const;

    // Calls `body` on a fresh thread that has joined the namespace and returns what it returns
    // (or rethrows what it throws). Sockets it opens and programs it starts live in the
    // namespace; /proc/self and the mounts stay the test process's own.
    template <class F>
    auto within(F&& body) const -> std::invoke_result_t<F&> {
        using R = std::invoke_result_t<F&>;
        std::packaged_task<R()> task([this, &body]() -> R {
            enter();
            return body();
        });
        auto result = task.get_future();
        std::thread(std::move(task)).join();
        return result.get();
    }

    // Sends ICMP echo requests to an IPv4 address from inside until one is answered.
    bool ping(const std::string& address, int timeoutMilliseconds = 3000) const;

private:
    friend class NamespaceThread;
    // Moves the calling thread into the namespace; throws std::runtime_error on failure.
    void enter() const;

    std::string name_;
};

// One thread inside a namespace that runs the calls given to it, one at a time, for as long as it
// lives: for work whose children must outlive the call, since a child that ends with its launcher
// ends when the launching thread does. A call from inside a call runs at once.
class NamespaceThread {
public:
    explicit NamespaceThread(const NetNamespace& ns);
    ~NamespaceThread();
    NamespaceThread(const NamespaceThread&) = delete;
    NamespaceThread& operator=(const NamespaceThread&) = delete;

    template <class F>
    auto run(F&& body) -> std::invoke_result_t<F&> {
        if (std::this_thread::get_id() == thread_.get_id()) return body();
        using R = std::invoke_result_t<F&>;
        std::packaged_task<R()> task([&body]() -> R { return body(); });
        auto result = task.get_future();
        post([&task] { task(); });
        return result.get();
    }

private:
    void post(std::function<void()> job);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::exception_ptr entering_;
    std::thread thread_;
};

}  // namespace velmor::testing
