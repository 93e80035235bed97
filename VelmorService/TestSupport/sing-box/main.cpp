// sing-box for tests: "check -c stdin" and "run -c stdin" with the configuration on standard
// input, doing only what the service relies on (see Configuration.h, MixedInbound.h,
// TunDevice.h). Its failures are steered by the control file beside it (Control.h). Built for
// tests only and never installed.

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "Configuration.h"
#include "Control.h"
#include "MixedInbound.h"
#include "TunDevice.h"

namespace {

using namespace velmor::standin;

std::string controlPath() {
    std::error_code error;
    auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return {};
    return (self.parent_path() / controlFileName).string();
}

// The whole of standard input; false when it is larger than any document we take. The rest of
// an oversized input is read and dropped, so the writer does not fail before we answer.
bool readInput(std::string& text) {
    char buffer[65536];
    std::size_t n, dropped = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0 && dropped < 8 * maxDocumentBytes) {
        if (text.size() + n > maxDocumentBytes)
            dropped += n;
        else
            text.append(buffer, n);
    }
    return dropped == 0;
}

int serve(const RunPlan& plan, const Control& control) {
    auto started = std::chrono::steady_clock::now();
    int status = 0;
    // Declared before the loop so that it goes after every connection has been closed.
    std::optional<TunDevice> tun;
    asio::io_context io;

    asio::signal_set signals(io, SIGINT);
    if (control.ignoreTerm)
        std::signal(SIGTERM, SIG_IGN);
    else
        signals.add(SIGTERM);
    signals.async_wait([&](std::error_code error, int) {
        if (!error) io.stop();
    });

    asio::steady_timer end(io);
    if (control.exitAfter) {
        end.expires_at(started + *control.exitAfter);
        end.async_wait([&](std::error_code error) {
            if (error) return;
            std::cerr << "ending by itself, as the control file asks\n";
            status = 1;
            io.stop();
        });
    }

    asio::steady_timer start(io, started + control.startDelay);
    start.async_wait([&](std::error_code error) {
        if (error) return;
        try {
            if (plan.tun) tun.emplace(plan.tun->name, plan.tun->addresses);
            for (const auto& listener : plan.listeners) serveMixed(io, listener.address, listener.port, control.destinations);
        } catch (const std::exception& failure) {
            std::cerr << failure.what() << "\n";
            status = 1;
            io.stop();
        }
    });

    io.run();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (argc != 4 || (mode != "check" && mode != "run") || std::string(argv[2]) != "-c" ||
        std::string(argv[3]) != "stdin") {
        std::cerr << "usage: sing-box check|run -c stdin   (the configuration on standard input)\n";
        return 2;
    }

    // The input first, so that its writer never meets a closed pipe.
    std::string text;
    if (!readInput(text)) {
        std::cerr << "standard input: larger than " << maxDocumentBytes << " bytes\n";
        return 1;
    }

    Control control;
    try {
        std::string warning;
        if (auto path = controlPath(); !path.empty()) control = loadControl(path, warning);
        if (!warning.empty()) std::cerr << warning << "\n";
    } catch (const ControlError& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }

    RunPlan plan;
    try {
        if (mode == "check") std::this_thread::sleep_for(control.checkDelay);
        if (mode == "check" && control.failCheck) throw Refusal("refused, as the control file asks");
        plan = checkConfiguration(text);
    } catch (const Refusal& refusal) {
        std::cerr << "configuration refused: " << refusal.what() << "\n";
        return 1;
    }
    if (mode == "check") return 0;
    return serve(plan, control);
}
