#pragma once

// An engine for tests, inside a network namespace of its own: the sing-box stand-in behind a
// wrapper that logs every mode it is run in, scripted curl and dig, a scripted network reader,
// tunnel device, address resolver, clock and child stopper, and a fake pfctl.

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "Engine.h"
#include "LinuxPlatform/PlatformTable/Platform.h"
#include "TestSupport/ConfigurationSamples.h"
#include "TestSupport/FakePfctl.h"
#include "TestSupport/NetNamespace.h"
#include "TestSupport/TempDir.h"
#include "TestSupport/sing-box/SingBoxStandIn.h"

namespace velmor::testing {

inline std::vector<std::string> fileLines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// One scripted curl or dig run: what it prints, how long it takes, how it exits.
struct ToolAnswer {
    std::string output;
    double seconds = 0;
    int status = 0;
};

class EngineHarness {
public:
    EngineHarness() : table_(table()), ns_("engine") {
        std::filesystem::create_directories(engineDir());
        std::filesystem::copy_file(singBoxStandIn(), engineDir() / "sing-box-real");
        std::filesystem::permissions(engineDir() / "sing-box-real", std::filesystem::perms(0755));
        dir.write("engine/sing-box",
                  "#!/bin/sh\necho \"$1\" >> " + dir.file("sing-box.log") + "\nexec " +
                      (engineDir() / "sing-box-real").string() + " \"$@\"\n",
                  0755);
    }

    std::filesystem::path engineDir() const { return dir.path() / "engine"; }

    void control(const SingBoxControl& control) { writeSingBoxControl(engineDir(), control); }

    // Scripted answers of the n-th curl and dig run (1-based); a run without one prints nothing.
    void curl(int run, const ToolAnswer& answer) { script("curl", run, answer); }
    void dig(int run, const ToolAnswer& answer) { script("dig", run, answer); }

    std::vector<std::string> singBoxModes() const { return fileLines(dir.file("sing-box.log")); }
    std::vector<std::string> curlRuns() const { return fileLines(dir.file("curl.args")); }
    std::vector<std::string> digRuns() const { return fileLines(dir.file("dig.args")); }

    Engine& engine() {
        if (!engine_) engine_ = std::make_unique<Engine>(tools(), system());
        return *engine_;
    }
    void dropEngine() { engine_.reset(); }

    Firewall::Tools tools() {
        return {pf.runner(), [](std::uint32_t) {}, [this] { return ownInterface(); }};
    }

    Engine::System system() {
        Engine::System s;
        s.read = [this](bool running) {
            readFlags.push_back(running);
            if (!reads.empty()) {
                auto next = reads.front();
                reads.pop_front();
                return next;
            }
            return network;
        };
        s.ownInterface = [this] { return ownInterface(); };
        // The probe as the scripted curl answers it.
        s.probe = [](const std::string& url, std::uint16_t port, std::chrono::seconds limit) {
            return commandOutput(platform().curl,
                                 {"-q", "--silent", "--max-time", std::to_string(limit.count()), "--output", "/dev/null",
                                  "--write-out", "%{http_code} %{time_appconnect}", "--proxy",
                                  "socks5h://127.0.0.1:" + std::to_string(port), "--noproxy", "", url},
                                 CommandLimits{limit + std::chrono::seconds(2)});
        };
        s.resolve = [this](const std::string& host, const Network&) -> std::optional<std::string> {
            resolved.push_back(host);
            auto found = addresses.find(host);
            if (found != addresses.end()) return found->second;
            return std::string(serverAddress);
        };
        s.now = [this] {
            if (!jumps.empty()) {
                offset += jumps.front();
                jumps.pop_front();
            }
            return std::chrono::steady_clock::now() + offset;
        };
        s.sleep = [](std::chrono::milliseconds interval) { std::this_thread::sleep_for(interval); };
        s.stop = [this](ChildProcess& child) {
            if (!refusedStops.empty() && refusedStops.front()) {
                refusedStops.pop_front();
                return false;
            }
            if (!refusedStops.empty()) refusedStops.pop_front();
            return child.stop();
        };
        s.binary = engineDir() / "sing-box";
        return s;
    }

    // Calls the body on the harness's thread inside the namespace, where the engine's children
    // run too, and live on after the call as the service's do on its work queue.
    template <class F>
    auto inside(F&& body) {
        return thread_.run(std::forward<F>(body));
    }

    const NetNamespace& ns() const { return ns_; }

    TempDir dir;
    FakePfctl pf;
    Network network = homeNetwork();
    std::deque<Network> reads;
    std::vector<bool> readFlags;
    // The own tunnel device the engine sees; none when absent.
    std::optional<std::string> device;
    // Resolution by host; a host not named resolves to the sample server address.
    std::map<std::string, std::optional<std::string>> addresses;
    std::vector<std::string> resolved;
    std::chrono::steady_clock::duration offset{};
    // Added to the clock one per reading of it.
    std::deque<std::chrono::steady_clock::duration> jumps;
    // Each true makes one stop of a child report that it did not end.
    std::deque<bool> refusedStops;

private:
    std::optional<std::string> ownInterface() const { return device; }

    Platform table() {
        Platform p = platform();
        p.protectionRecord = dir.file("protection");
        p.pfToken = dir.file("pf-token");
        p.rulesStore = dir.file("rules");
        p.probeHost = "probe.test";
        p.publicResolver = "192.0.2.53";
        for (const char* tool : {"curl", "dig"}) {
            std::string name(tool);
            dir.write(name, "#!/bin/sh\nd=" + dir.path().string() + "\nn=$(($(cat $d/" + name + ".count 2>/dev/null || echo 0)+1))\n"
                      "echo $n > $d/" + name + ".count\nprintf '%s\\n' \"$*\" >> $d/" + name + ".args\n"
                      "[ -f $d/" + name + ".$n.sleep ] && sleep $(cat $d/" + name + ".$n.sleep)\n"
                      "[ -f $d/" + name + ".$n.out ] && cat $d/" + name + ".$n.out\n"
                      "exit $(cat $d/" + name + ".$n.status 2>/dev/null || echo 0)\n",
                      0755);
        }
        p.curl = dir.file("curl");
        p.dig = dir.file("dig");
        p.lsof = dir.write("lsof", "#!/bin/sh\n", 0755);
        return p;
    }

    void script(const std::string& tool, int run, const ToolAnswer& answer) {
        const std::string base = tool + "." + std::to_string(run);
        dir.write(base + ".out", answer.output);
        if (answer.seconds > 0) dir.write(base + ".sleep", std::to_string(answer.seconds));
        dir.write(base + ".status", std::to_string(answer.status));
    }

    PlatformOverride table_;
    NetNamespace ns_;
    NamespaceThread thread_{ns_};
    std::unique_ptr<Engine> engine_;
};

}  // namespace velmor::testing
