// velmor-connect-testbed (tests and measurements only): the real tray application against a
// control server of its own on a socket in a temporary folder, which answers every call with a
// stopped service.

#include <filesystem>

#include <QApplication>

#include "App/TrayApplication.h"
#include "LinuxPlatform/Platform.h"
#include "Records/Response.h"
#include "TestSupport/ControlServer.h"
#include "TestSupport/TempDir.h"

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
    return velmor::runTrayApplication(application);
}
