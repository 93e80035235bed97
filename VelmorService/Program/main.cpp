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
#include "LinuxPlatform/Files/Files.h"
#include "LinuxPlatform/Peers/InstanceLock.h"
#include "LinuxPlatform/PlatformTable/Platform.h"
#include "LinuxPlatform/PlatformTable/PlatformFile.h"
#include "LinuxPlatform/Peers/ServiceSocket.h"
#include "Network/SystemNetwork.h"
#include "Records/Request.h"
#include "Session/PackageRules.h"
#include "Support/Failure.h"

using namespace velmor;

namespace {

int disableProtection() {
    try {
        // A running service keeps its armed policy in memory and would load the rules again at its
        // next upkeep: removing them behind its back would only look like success.
        auto taken = InstanceLock::tryTake(platform().serviceLock);
        if (auto held = std::get_if<InstanceLock::Held>(&taken)) {
            std::string who = held->holder > 0 ? " (pid " + std::to_string(held->holder) + ")" : "";
            std::fprintf(stderr,
                         "velmor-service: the running service%s would put the kill switch back; stop it first "
                         "(systemctl stop velmor-service.service), then run --disable-protection again\n",
                         who.c_str());
            return 1;
        }
        // Held until the rules are gone: a service starting meanwhile waits, then finds no record.
        auto lock = std::move(std::get<InstanceLock>(taken));
        Firewall firewall;
        auto network = SystemNetwork::read(true);
        firewall.change(std::nullopt, network);
        return 0;
    } catch (Failure failure) {
        std::fprintf(stderr, "velmor-service: the kill switch could not be removed: %s\n", message(failure).c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velmor-service: the kill switch could not be removed: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "velmor-service: the kill switch could not be removed\n");
    }
    return 1;
}

// The installer's delivery of the shipped rules archive: the session's own installRules step,
// which takes only the archive of this build (its length and digest) and leaves a good package
// in place.
int installRules(const std::string& path) {
    auto file = readSmallFile(path, Request::maxArchive, Links::follow);
    if (!file.read()) {
        std::fprintf(stderr, "velmor-service: cannot read the rules archive %s\n", path.c_str());
        return 1;
    }
    try {
        PackageRules().install(PackageRules::Bytes(file.content.begin(), file.content.end()));
        return 0;
    } catch (Failure) {
        std::fprintf(stderr, "velmor-service: %s is not the rules archive this service was built with\n", path.c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velmor-service: the rules could not be installed: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "velmor-service: the rules could not be installed\n");
    }
    return 1;
}

[[noreturn]] void serve(const std::string& requirement) {
    // One instance owns the kill switch; this one waits while `--disable-protection` works.
    auto lock = InstanceLock::wait(platform().serviceLock);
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
    // Ready for systemd once the first upkeep put an armed kill switch in place: the network is
    // ordered after the service, so nothing leaves before the rules hold.
    controller.start(notifyReady);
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
    if (auto install = std::get_if<CommandLine::InstallRules>(&command)) return installRules(install->archive);
    try {
        serve(std::get<CommandLine::Serve>(command).requirement);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "velmor-service: %s\n", error.what());
        return 1;
    }
}
