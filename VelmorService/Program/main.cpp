// The privileged service program: started as root by systemd through its socket, or by hand.

#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "ChangeEpoch.h"
#include "CommandLine.h"
#include "ControlListener.h"
#include "Controller.h"
#include "Engine.h"
#include "Firewall.h"
#include "LinuxPlatform/Files.h"
#include "LinuxPlatform/Platform.h"
#include "LinuxPlatform/PlatformFile.h"
#include "LinuxPlatform/ServiceSocket.h"
#include "Network/SystemNetwork.h"

using namespace velmor;

namespace {

int disableProtection() {
    try {
        Firewall firewall;
        auto network = SystemNetwork::read(true);
        firewall.change(std::nullopt, network);
        return 0;
    } catch (...) {
        return 1;
    }
}

[[noreturn]] void serve(const std::string& requirement) {
    auto engine = std::make_shared<Engine>();
    auto epoch = std::make_shared<ChangeEpoch>();
    engine->followChanges(epoch);
    std::weak_ptr<Engine> weak = engine;
    Controller controller(
        requirement, engine,
        [weak](bool running) {
            auto engine = weak.lock();
            return SystemNetwork::read(running || (engine && engine->standbyRunning()));
        },
        epoch);
    int listening = -1;
    if (auto activated = activationSocket()) {
        listening = *activated;
    } else {
        listening = bindServiceSocket(platform().serviceSocketDir, platform().serviceSocket);
    }
    controller.start();
    ControlListener listener(controller, listening);
    listener.run();
    std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    auto command = CommandLine::parse(arguments, effectiveUser());
    if (std::holds_alternative<CommandLine::Refuse>(command)) return CommandLine::usageStatus;
    if (auto file = platformFileFromEnvironment()) {
        try {
            platform() = platformFromFile(*file);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "velmor-service: %s\n", error.what());
            return CommandLine::usageStatus;
        }
    }
    if (std::holds_alternative<CommandLine::DisableProtection>(command)) return disableProtection();
    try {
        serve(std::get<CommandLine::Serve>(command).requirement);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velmor-service: %s\n", error.what());
        return 1;
    }
}
