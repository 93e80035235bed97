#pragma once

// A client wired to a fake link, a preferences store in memory, a recording log and user defaults
// in a temporary folder, with helpers to start it against scripted replies.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QSettings>

#include <gtest/gtest.h>

#include "Model/Client.h"
#include "TestSupport/ModelFakes.h"
#include "TestSupport/RuleFakes.h"
#include "TestSupport/TempDir.h"

namespace velmor::testing {

inline Endpoint endpoint(const std::string& host) {
    Endpoint e;
    e.name = "Сервер " + host;
    e.host = host;
    e.port = 443;
    e.type = "vless";
    e.properties = {{"uuid", "3f1c2a4e-8b7d-4c6a-9e2f-1a2b3c4d5e6f"}};
    return e;
}

inline Snapshot snapshot(std::uint64_t revision, Mode mode = Mode::stopped,
                         ProtectionMode protection = ProtectionMode::off) {
    Snapshot s;
    s.revision = revision;
    s.mode = mode;
    s.protection = protection;
    return s;
}

inline constexpr const char* subscriptionLink = "https://sub.example/p/abcdef0123456789";

class ClientHarness : public ::testing::Test {
protected:
    FakeLink link;
    MemoryStore store;
    RecordingLog log;
    TempDir dir;
    QSettings defaults{QString::fromStdString(dir.file("defaults.conf")), QSettings::IniFormat};

    // What the subscription download returns, and how often it ran.
    std::mutex serversMutex;
    std::vector<Endpoint> subscriptionServers = {endpoint("a.example"), endpoint("b.example")};
    std::atomic<int> downloads{0};
    // When set, the subscription download throws it; the link and device id it was given.
    std::exception_ptr subscriptionError;
    std::string downloadedLink, downloadedHardware;

    FakeClipboard clipboard;
    std::shared_ptr<FakeRuleServer> rules = std::make_shared<FakeRuleServer>();
    std::shared_ptr<FakeRuleShelf> ruleStore = std::make_shared<FakeRuleShelf>();
    // What the client is told when it asks why the service would refuse it.
    std::optional<std::string> refusal;
    // The rule checks' clock, moved by the tests.
    BootClock::time_point now{std::chrono::hours(1)};

    std::unique_ptr<Client> client;

    void make(QStringList arguments = {}, std::chrono::milliseconds poll = std::chrono::seconds(4)) {
        Client::Services services{link, store, log, defaults,
                                  [this](const std::string& link, const std::string& hardware) {
                                      ++downloads;
                                      std::lock_guard lock(serversMutex);
                                      downloadedLink = link;
                                      downloadedHardware = hardware;
                                      if (subscriptionError) std::rethrow_exception(subscriptionError);
                                      return subscriptionServers;
                                  },
                                  &clipboard, rules, ruleStore};
        services.refusal = [this] { return refusal; };
        client.reset();
        client = std::make_unique<Client>(std::move(services),
                                          Client::Options{poll, std::move(arguments), [this] { return now; }});
    }

    void storePreferences(const Preferences& p) { store.document = p.encode(); }

    // Stored preferences with the subscription and the first server selected.
    Preferences subscribed() {
        Preferences p;
        p.hardware = "00112233aabbccdd";
        p.subscription = subscriptionLink;
        p.selected = subscriptionServers.front().id();
        return p;
    }

    // The same with one traffic rule and one local network for the editors to show.
    Preferences edited() {
        Preferences p = subscribed();
        p.trafficRules = std::vector<TrafficRule>{{TrafficRule::Kind::domain, "old.example", TrafficRule::Action::block}};
        p.localNetworks = std::vector<LocalNetwork>{{"Офис", "192.168.10.0/24", true, {subscriptionServers[0].id()}}};
        return p;
    }

    // Starts the client and answers every read of the start-up with `state`.
    void startWith(const Snapshot& state, bool connect = false) {
        if (!client) make();
        bool started = false;
        client->start(connect, [&] { started = true; });
        ASSERT_TRUE(processUntil([&] {
            while (!link.pending.empty() && link.pending.front().request.action.name() == "read")
                link.answer(state);
            return started;
        }));
    }

    // Runs one read answered with `state`.
    void readWith(const Snapshot& state, std::optional<Failure> error = std::nullopt) {
        bool done = false;
        client->synchronize([&] { done = true; });
        ASSERT_TRUE(link.waitForCall());
        link.answer(state, error);
        ASSERT_TRUE(processUntil([&] { return done; }));
    }

    void readFailing() {
        bool done = false;
        client->synchronize([&] { done = true; });
        ASSERT_TRUE(link.waitForCall());
        link.fail();
        ASSERT_TRUE(processUntil([&] { return done; }));
    }

    // Performs a command and answers its request with `state` (and `error`).
    void command(Action action, std::optional<Preferences> next, const Snapshot& state,
                 std::optional<Failure> error = std::nullopt) {
        std::size_t before = link.sent.size();
        client->perform(std::move(action), Client::Activity{"Проверяем сеть…", "", {}}, std::move(next));
        ASSERT_TRUE(processUntil([&] { return link.sent.size() > before; }));
        link.answer(state, error);
        ASSERT_TRUE(processUntil([&] { return !client->busy() || !link.pending.empty(); }));
    }

    void settle() {
        ASSERT_TRUE(processUntil([&] { return !client->busy(); }));
    }

    std::vector<std::string> lines(ApplicationLog::Level level) const {
        std::vector<std::string> out;
        for (const auto& [l, text] : log.lines)
            if (l == level) out.push_back(text);
        return out;
    }

    std::string lastAction() const { return std::string(link.sent.back().action.name()); }
};

}  // namespace velmor::testing
