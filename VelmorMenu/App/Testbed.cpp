// velmor-connect-testbed (tests and measurements only): the real tray application against a
// control server of its own on a socket in a temporary folder, which answers every call with a
// stopped service. With "--measure SECONDS" it measures its memory and quits (tools/measure-memory):
// idle with the panel closed, with the panel open, and with each editor open and closed again,
// twice, letting it settle for SECONDS before each figure.

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include <QApplication>
#include <QTimer>

#include "App/TrayApplication.h"
#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Model/Client.h"
#include "Records/Response.h"
#include "TestSupport/ControlServer.h"
#include "TestSupport/ProcessMemory.h"
#include "TestSupport/TempDir.h"

namespace {

using velmor::Client;
using velmor::testing::ProcessMemory;

// Runs its steps one after the other, `settle` apart, then quits the application.
class Measurement {
public:
    Measurement(velmor::TrayParts parts, int settle) : parts_(parts), settle_(settle) {
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        step([this] {
            idle_ = ProcessMemory::ofThisTree();
            std::printf("tray application, idle, panel closed: %.1f MB resident (goal: at most 70 MB)\n", idle_.resident);
            parts_.panel.toggle(parts_.tray);
        });
        step([this] {
            panel_ = ProcessMemory::ofThisTree();
            std::printf("panel open, no editor: %.1f MB resident (%.1f proportional)\n", panel_.resident,
                        panel_.proportional);
        });
        for (int round = 1; round <= 2; ++round)
            for (auto page : {Client::Page::rules, Client::Page::networks}) {
                step([this, page] { parts_.client.setPage(page); });
                step([this] {
                    open_ = ProcessMemory::ofThisTree();
                    parts_.client.setPage(Client::Page::settings);
                });
                step([this, page, round] { report(page == Client::Page::rules ? "rules" : "networks", round); });
            }
        step([] { QCoreApplication::quit(); });
        next();
    }

private:
    void step(std::function<void()> action) { steps_.push_back(std::move(action)); }
    void next() {
        if (at_ == steps_.size()) return;
        QTimer::singleShot(settle_ * 1000, [this] {
            steps_[at_++]();
            next();
        });
    }
    void report(const char* name, int round) {
        const auto closed = ProcessMemory::ofThisTree();
        std::printf("%s editor, %s: open %.1f MB (%+.1f, goal at most +150), closed %.1f MB (%+.1f, goal within 20); "
                    "proportional: open %+.1f, closed %+.1f\n",
                    name, round == 1 ? "first opening" : "again", open_.resident, open_.resident - panel_.resident,
                    closed.resident, closed.resident - panel_.resident, open_.proportional - panel_.proportional,
                    closed.proportional - panel_.proportional);
    }

    velmor::TrayParts parts_;
    int settle_;
    std::vector<std::function<void()>> steps_;
    std::size_t at_ = 0;
    ProcessMemory idle_, panel_, open_;
};

}  // namespace

int main(int argc, char** argv) {
    velmor::testing::TempDir dir;
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    velmor::Platform table = velmor::platform();
    table.serviceSocket = dir.file("control");
    velmor::PlatformOverride override(table);
    velmor::testing::ControlServer server(dir.file("control"), [](const velmor::Request&) {
        velmor::Response response;
        response.state.revision = 1;
        return velmor::testing::ControlServer::reply(response);
    });

    velmor::prepareTrayApplication();
    QApplication application(argc, argv);
    const QStringList arguments = application.arguments();
    const qsizetype measure = arguments.indexOf(QStringLiteral("--measure"));
    if (measure < 0) return velmor::runTrayApplication(application);
    const int settle = measure + 1 < arguments.size() ? arguments[measure + 1].toInt() : 0;
    std::unique_ptr<Measurement> measurement;
    // Measured as with a tray, whose host the bare display lacks.
    return velmor::runTrayApplication(
        application,
        [&](velmor::TrayParts parts) { measurement = std::make_unique<Measurement>(parts, settle > 0 ? settle : 8); },
        true);
}
