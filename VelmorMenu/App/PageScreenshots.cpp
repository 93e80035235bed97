// Every page of the real panel, drawn from the real client in states the service could report, in
// a light and a dark scheme, for a person to look at (the pictures are not compared). The strip,
// the pages and the lists all read the one state, so what stands side by side agrees.

#include <QApplication>
#include <QDateTime>

#include <functional>

#include <gtest/gtest.h>

#include "App/PanelWindowHarness.h"

namespace velmor::testing {
namespace {

using namespace std::chrono_literals;

// Seconds from the Unix epoch to the service's time origin, 2001-01-01 00:00:00 UTC.
constexpr double referenceEpoch = 978307200;

// Writes a light and a dark picture for each entry of a scene table. The fixture supplies servers,
// preferences and service snapshots; a scene's function combines them, opens the panel and may
// then change the client further. The parameterized test runs that function, waits until the
// client is no longer busy, and only then takes the pictures. A scene fails on a fatal assertion
// in its setup or when the client stays busy, not on how the page looks.
class PageScreenshots : public PanelWindowHarness {
public:
    // Reached from the scenes' table.
    using PanelWindowHarness::client;
    using PanelWindowHarness::edited;
    using PanelWindowHarness::openPanel;
    using PanelWindowHarness::readFailing;
    using PanelWindowHarness::subscribed;

    // Each host takes its number from the list's size before the push, so the four servers get
    // h0.example to h3.example. Clearing first is what makes the numbers start at 0.
    void SetUp() override {
        subscriptionServers.clear();
        for (const char* name : {"🇩🇪 Франкфурт", "🇳🇱 Амстердам · очень длинное название сервера, которое обрежется посередине",
                                 "Хельсинки", "🇱🇻 Рига"}) {
            Endpoint server = endpoint("h" + std::to_string(subscriptionServers.size()) + ".example");
            server.name = name;
            subscriptionServers.push_back(server);
        }
    }

    // Needs a filled list, so call it only after SetUp; the reference lasts until the list is
    // changed.
    const Endpoint& first() const { return subscriptionServers.front(); }

    // Connected through the first server for an hour and a bit, as the service reports it.
    Snapshot connected(Mode mode, ProtectionMode protection) {
        Snapshot s = snapshot(1, mode, protection);
        s.serverID = first().id();
        // Moves Unix time to the service's origin, then goes back 3725 seconds, which is 1 h 2 min
        // 5 s. At Unix time 1700000000 this gives 1700000000 - 978307200 - 3725 = 721689075.
        s.since = static_cast<double>(QDateTime::currentSecsSinceEpoch()) - referenceEpoch - 3725;
        s.latency = 42;
        s.uplink = Uplink{"eth0", "192.168.1.1"};
        s.tunnelNetworks = std::vector<std::string>{"192.168.10.0/24"};
        return s;
    }

    // Works on its own copy, so the preferences a scene passes in stay as they were.
    Preferences armed(Preferences p) {
        p.protectedServers = subscriptionServers;
        return p;
    }

    // Both schemes of what the panel shows now.
    void shoot(const QString& name) {
        root()->setProperty("reducedMotion", true);
        // Light comes first, so the panel is left dark. The name "home" gives home-light.png and
        // home-dark.png.
        for (bool dark : {false, true}) {
            root()->setProperty("dark", dark);
            screenshot(QStringLiteral("%1-%2.png").arg(name, dark ? QStringLiteral("dark") : QStringLiteral("light")));
        }
    }
};

// The function takes the base fixture because Page, declared below, itself needs Scene as its
// parameter type. GoogleTest finds PrintTo by its signature and prints the name in place of the
// object's bytes.
struct Scene {
    const char* name;
    std::function<void(PageScreenshots&)> setUp;
    friend void PrintTo(const Scene& scene, std::ostream* out) { *out << scene.name; }
};

class Page : public PageScreenshots, public ::testing::WithParamInterface<Scene> {};

TEST_P(Page, IsDrawnInBothSchemes) {
    // A fatal assertion inside a helper returns from that helper alone; this wrapper ends the test
    // too, so a half-built scene is not drawn.
    ASSERT_NO_FATAL_FAILURE(GetParam().setUp(*this));
    ASSERT_TRUE(processUntil([&] { return !client->busy(); }));
    shoot(QString::fromUtf8(GetParam().name));
}

void open(PageScreenshots& f, const Preferences& p, const Snapshot& s, Client::Page page = Client::Page::main) {
    f.openPanel(p, s);
    f.client->setPage(page);
}

INSTANTIATE_TEST_SUITE_P(
    Panel, Page,
    ::testing::Values(
        Scene{"home", [](PageScreenshots& f) {
                  open(f, f.armed(f.subscribed()), f.connected(Mode::vpn, ProtectionMode::smart));
              }},
        Scene{"home-proxy", [](PageScreenshots& f) {
                  Preferences p = f.subscribed();
                  p.proxy = true;
                  // The choice in the preferences and the mode in the snapshot are separate
                  // inputs, so a scene has to set both to agree.
                  open(f, p, f.connected(Mode::proxy, ProtectionMode::off));
              }},
        Scene{"home-stopped", [](PageScreenshots& f) {
                  open(f, f.subscribed(), snapshot(1));
              }},
        Scene{"home-paused", [](PageScreenshots& f) {
                  open(f, f.subscribed(), snapshot(1, Mode::paused));
              }},
        Scene{"home-unavailable", [](PageScreenshots& f) {
                  open(f, f.subscribed(), snapshot(1));
                  // Reading starts to fail only after the panel has opened with a good snapshot.
                  f.readFailing();
              }},
        Scene{"setup", [](PageScreenshots& f) { open(f, Preferences{}, snapshot(1)); }},
        Scene{"setup-choose", [](PageScreenshots& f) {
                  Preferences p = f.armed(f.subscribed());
                  // Servers and strict protection stay, but none is selected, unlike the "setup"
                  // scene with its empty preferences.
                  p.selected.reset();
                  open(f, p, snapshot(1, Mode::stopped, ProtectionMode::strict));
              }},
        Scene{"routes", [](PageScreenshots& f) {
                  Snapshot s = f.connected(Mode::vpn, ProtectionMode::smart);
                  s.work = Work::split;
                  open(f, f.armed(f.subscribed()), s, Client::Page::routes);
              }},
        Scene{"settings", [](PageScreenshots& f) {
                  open(f, f.edited(), snapshot(1), Client::Page::settings);
              }},
        Scene{"settings-problem", [](PageScreenshots& f) {
                  open(f, f.armed(f.edited()), f.connected(Mode::vpn, ProtectionMode::strict), Client::Page::settings);
                  f.client->setProblem(std::string("Не удалось обновить подписку. Проверьте ссылку и подключение к интернету."));
              }},
        Scene{"protection", [](PageScreenshots& f) {
                  open(f, f.armed(f.subscribed()), f.connected(Mode::vpn, ProtectionMode::smart), Client::Page::protection);
              }},
        Scene{"protection-off", [](PageScreenshots& f) {
                  open(f, f.subscribed(), snapshot(1), Client::Page::protection);
              }},
        Scene{"protection-off-question", [](PageScreenshots& f) {
                  open(f, f.armed(f.subscribed()), snapshot(1, Mode::stopped, ProtectionMode::smart), Client::Page::protection);
                  f.client->setConfirmDisable(true);
              }},
        Scene{"disconnect-choice", [](PageScreenshots& f) {
                  open(f, f.armed(f.subscribed()), f.connected(Mode::vpn, ProtectionMode::smart));
                  f.client->setConfirming(true);
              }},
        Scene{"disconnect-confirmation", [](PageScreenshots& f) {
                  // Raises the same flag as "disconnect-choice"; the two differ only in the
                  // protected servers and the protection mode.
                  open(f, f.subscribed(), f.connected(Mode::vpn, ProtectionMode::off));
                  f.client->setConfirming(true);
              }}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores here, so "home-proxy" becomes
        // "home_proxy" while the picture keeps its dash. Scene names must stay unique, or tests
        // clash and pictures overwrite each other.
        std::string name;
        for (char c : std::string(info.param.name)) name += c == '-' ? '_' : c;
        return name;
    });

}  // namespace
}  // namespace velmor::testing
