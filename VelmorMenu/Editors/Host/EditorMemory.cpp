// Opens each editor in a web view and closes it again, printing the resident memory of this
// process and its browser-engine helpers idle, with the editor open and after it closed. Run by tools/measure-editor-memory on a
// private X display; the client behind the editors talks to a fake link and keeps nothing.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QWebEngineView>

#include "Editors/Host/EditorHost.h"
#include "TestSupport/ModelFakes.h"
#include "TestSupport/ProcessMemory.h"

namespace {

double residentMegabytes() { return velmor::testing::ProcessMemory::ofThisTree().resident; }

}  // namespace

int main(int argc, char** argv) {
    using namespace velmor;
    using namespace std::chrono_literals;
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    const auto settle = std::chrono::milliseconds(argc > 1 ? std::stoi(argv[1]) * 1000 : 4000);

    testing::FakeLink link;
    testing::MemoryStore store;
    testing::RecordingLog log;
    QTemporaryDir dir;
    QSettings defaults(dir.filePath(QStringLiteral("defaults.conf")), QSettings::IniFormat);
    Client client(Client::Services{link, store, log, defaults}, Client::Options{});

    // The first web view starts the browser engine's processes, which stay for the application's
    // life; the idle figure is taken after one editor was opened and closed once.
    for (int round = 0; round < 2; ++round) {
        for (auto page : {Client::Page::rules, Client::Page::networks}) {
            const char* name = page == Client::Page::rules ? "rules" : "networks";
            testing::processFor(settle);
            const double idle = residentMegabytes();
            if (round == 0 && page == Client::Page::rules)
                std::printf("before any editor: %.1f MB\n", idle);
            client.setPage(page);
            auto host = std::make_unique<EditorHost>(client);
            auto view = std::make_unique<QWebEngineView>();
            view->setPage(&host->page());
            view->resize(326, 420);
            view->show();
            testing::processFor(settle);
            const double open = residentMegabytes();
            view.reset();
            host.reset();
            client.setPage(Client::Page::settings);
            testing::processFor(settle);
            const double closed = residentMegabytes();
            if (round == 1)
                std::printf("%s editor: idle %.1f MB, open %.1f MB (+%.1f, goal at most +150), closed %.1f MB "
                            "(%+.1f from idle, goal within 20)\n",
                            name, idle, open, open - idle, closed, closed - idle);
        }
    }
    return 0;
}
