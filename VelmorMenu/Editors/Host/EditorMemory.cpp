// Opens each editor in a web view and closes it again, printing the resident memory of this
// process and its browser-engine helpers idle, with the editor open and after it closed. Run by tools/measure-editor-memory on a
// private X display; the client behind the editors talks to a fake link and keeps nothing.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include <string>

#include <QApplication>
#include <QSettings>
#include <QTemporaryDir>
#include <QWebEngineView>

#include "Editors/Host/EditorHost.h"
#include "TestSupport/ModelFakes.h"

namespace {

// A process's status field, in kilobytes; 0 when absent.
double field(const std::filesystem::path& status, const std::string& name) {
    std::ifstream in(status);
    std::string key;
    while (in >> key) {
        if (key == name) {
            double value = 0;
            in >> value;
            return value;
        }
        std::getline(in, key);
    }
    return 0;
}

// This process and the browser engine's helpers it started (their shared pages counted in each).
double residentMegabytes() {
    std::map<long, long> parents;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        parents[std::stol(name)] = static_cast<long>(field(entry.path() / "status", "PPid:"));
    }
    std::set<long> ours{static_cast<long>(QCoreApplication::applicationPid())};
    for (bool grew = true; grew;) {
        grew = false;
        for (auto [pid, parent] : parents)
            if (ours.count(parent) && ours.insert(pid).second) grew = true;
    }
    double kb = 0;
    for (long pid : ours) kb += field(std::filesystem::path("/proc") / std::to_string(pid) / "status", "VmRSS:");
    return kb / 1024;
}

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
