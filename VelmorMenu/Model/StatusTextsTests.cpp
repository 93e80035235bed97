/*
 * Checks the panel's texts in two layers. Tables of rows call the plain status functions with
 * hand-built snapshots, and many rows combine two facts so that swapping two checks in the code
 * under test changes the expected text. A final fixture then drives a real client over a fake link
 * and reads the same texts through it, from before the first reply to a running tunnel. The
 * expected strings are written out in full, so a change of wording must be made here as well.
 */
#include "Model/StatusTexts.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "Model/Client.h"
#include "TestSupport/ClientHarness.h"

namespace velmor::status {
namespace {

using velmor::testing::endpoint;

// The defaults describe an unprotected machine without a failure or a work network, so a row
// spells out only what it is about. Arguments are positional: setting work means giving protection
// and failed too. The server id is not set here; onServer adds it.
Snapshot state(Mode mode, ProtectionMode protection = ProtectionMode::off, bool failed = false, Work work = Work::none) {
    Snapshot s;
    s.mode = mode;
    s.protection = protection;
    s.protectionFailed = failed;
    s.work = work;
    return s;
}

// One case for the functions that take nothing but a snapshot. The name becomes part of the test's
// name, where googletest accepts only ASCII letters, digits and underscores, and it must be unique
// within its table.
struct TextRow {
    std::string name;
    Snapshot state;
    std::string text;
};

std::string rowName(const ::testing::TestParamInfo<TextRow>& info) { return info.param.name; }

// An empty class per function is needed although the row type is shared: googletest ties a table
// to its test body through the class, so one common class would run every row against every body.
class ProtectionTitle : public ::testing::TestWithParam<TextRow> {};
TEST_P(ProtectionTitle, Reads) { EXPECT_EQ(protectionTitle(GetParam().state), GetParam().text); }
// FailedWhileOff fixes the order of the first two checks: with "off" tested first it would read
// "Kill Switch выключен". SmartGateway shows that a gateway does not count as a tunnel here and
// gets the same text as a stopped connection.
INSTANTIATE_TEST_SUITE_P(
    Rows, ProtectionTitle,
    ::testing::Values(TextRow{"FailedWinsOverATunnel", state(Mode::vpn, ProtectionMode::smart, true), "Не подтверждено"},
                      TextRow{"FailedWhileOff", state(Mode::stopped, ProtectionMode::off, true), "Не подтверждено"},
                      TextRow{"Unavailable", state(Mode::unavailable, ProtectionMode::strict), "Не подтверждено"},
                      TextRow{"Off", state(Mode::vpn), "Kill Switch выключен"},
                      TextRow{"SmartTunnel", state(Mode::vpn, ProtectionMode::smart), "Kill Switch · Умный"},
                      TextRow{"StrictProxy", state(Mode::proxy, ProtectionMode::strict), "Kill Switch · Строгий"},
                      TextRow{"SmartStopped", state(Mode::stopped, ProtectionMode::smart), "Только прямые маршруты"},
                      TextRow{"SmartGateway", state(Mode::gateway, ProtectionMode::smart), "Только прямые маршруты"},
                      TextRow{"StrictPaused", state(Mode::paused, ProtectionMode::strict), "Интернет заблокирован"}),
    rowName);

// The table above holds the dot as a typed character, so a look-alike could slip into both the
// code and the table and still match. The escape pins the exact code point.
TEST(ProtectionTitleSeparator, IsASpacedMiddleDot) {
    EXPECT_EQ(protectionTitle(state(Mode::vpn, ProtectionMode::smart)), "Kill Switch \u00B7 Умный");
}

class Personal : public ::testing::TestWithParam<TextRow> {};
TEST_P(Personal, Reads) { EXPECT_EQ(personal(GetParam().state), GetParam().text); }
// The failed rows come in contrast: vpn and gateway keep their names, proxy does not. The paused
// rows show that protection is asked first, so strict gives "Заблокирован" and only an unprotected
// pause is unknown. A proxy without protection reads as the ordinary network, the same as a
// stopped connection.
INSTANTIATE_TEST_SUITE_P(
    Rows, Personal,
    ::testing::Values(TextRow{"VpnEvenWhenFailed", state(Mode::vpn, ProtectionMode::strict, true), "Velmor VPN"},
                      TextRow{"GatewayEvenWhenFailed", state(Mode::gateway, ProtectionMode::off, true), "Velmor Gateway"},
                      TextRow{"FailedProxy", state(Mode::proxy, ProtectionMode::smart, true), "Неизвестно"},
                      TextRow{"Unavailable", state(Mode::unavailable), "Неизвестно"},
                      TextRow{"Smart", state(Mode::stopped, ProtectionMode::smart), "Прямые маршруты"},
                      TextRow{"StrictPaused", state(Mode::paused, ProtectionMode::strict), "Заблокирован"},
                      TextRow{"PausedUnprotected", state(Mode::paused), "Неизвестно"},
                      TextRow{"Stopped", state(Mode::stopped), "Обычная сеть"},
                      TextRow{"Proxy", state(Mode::proxy), "Обычная сеть"}),
    rowName);

class WorkText : public ::testing::TestWithParam<TextRow> {};
TEST_P(WorkText, Reads) { EXPECT_EQ(work(GetParam().state), GetParam().text); }
// The Unavailable row carries Work::office on purpose: the mode has to win over a work state that
// would otherwise read "Сеть офиса". Split and Managed share one text here, though dns tells them
// apart.
INSTANTIATE_TEST_SUITE_P(
    Rows, WorkText,
    ::testing::Values(
        TextRow{"Unavailable", state(Mode::unavailable, ProtectionMode::off, false, Work::office), "Неизвестно"},
        TextRow{"None", state(Mode::vpn), "Нет подключения"},
        TextRow{"Office", state(Mode::stopped, ProtectionMode::off, false, Work::office), "Сеть офиса"},
        TextRow{"Split", state(Mode::vpn, ProtectionMode::off, false, Work::split), "OrvenaVPN"},
        TextRow{"Managed", state(Mode::paused, ProtectionMode::off, false, Work::managed), "OrvenaVPN"},
        TextRow{"Unknown", state(Mode::stopped, ProtectionMode::off, false, Work::unknown), "Неизвестно"}),
    rowName);

class Dns : public ::testing::TestWithParam<TextRow> {};
TEST_P(Dns, Reads) { EXPECT_EQ(dns(GetParam().state), GetParam().text); }
// Paused carries smart protection, which would read "По правилам" if the pause were not checked
// first. StrictTunnel and StrictGateway differ only in the mode, and a gateway gets the limited
// text. The last rows separate vpn from proxy without a work network, and show that an office
// network keeps the system's text even under vpn.
INSTANTIATE_TEST_SUITE_P(
    Rows, Dns,
    ::testing::Values(
        TextRow{"Unavailable", state(Mode::unavailable), "Неизвестно"},
        TextRow{"Paused", state(Mode::paused, ProtectionMode::smart), "Неизвестно"},
        TextRow{"Failed", state(Mode::vpn, ProtectionMode::strict, true), "Неизвестно"},
        TextRow{"StrictTunnel", state(Mode::vpn, ProtectionMode::strict), "По правилам"},
        TextRow{"SmartStopped", state(Mode::stopped, ProtectionMode::smart), "По правилам"},
        TextRow{"StrictStopped", state(Mode::stopped, ProtectionMode::strict), "Ограничен"},
        TextRow{"StrictGateway", state(Mode::gateway, ProtectionMode::strict), "Ограничен"},
        TextRow{"Managed", state(Mode::vpn, ProtectionMode::off, false, Work::managed), "DNS компании"},
        TextRow{"Split", state(Mode::stopped, ProtectionMode::off, false, Work::split), "Раздельный DNS"},
        TextRow{"TunnelWithoutWork", state(Mode::vpn), "DNS через Velmor"},
        TextRow{"ProxyWithoutWork", state(Mode::proxy), "Системный DNS"},
        TextRow{"OfficeTunnel", state(Mode::vpn, ProtectionMode::off, false, Work::office), "Системный DNS"},
        TextRow{"Stopped", state(Mode::stopped), "Системный DNS"}),
    rowName);

// Rows are filled by position, and replied and proxy are neighbouring bools, so swapping them
// compiles without a warning from the types: replied comes first.
struct ConnectionRow {
    std::string name;
    Snapshot state;
    std::optional<Line> busy;
    bool replied;
    bool proxy;
    Line line;
};

const Endpoint server = endpoint("a.example");

Snapshot onServer(Mode mode, std::optional<std::string> id) {
    Snapshot s = state(mode);
    s.serverID = std::move(id);
    return s;
}

class Connection : public ::testing::TestWithParam<ConnectionRow> {};
// The wanted server is second in the list, so the lookup has to go past another entry to find it.
TEST_P(Connection, Reads) {
    const auto& row = GetParam();
    EXPECT_EQ(connection(row.state, row.busy, row.replied, row.proxy, {endpoint("b.example"), server}), row.line);
}
// The two rows that name the service's server pass a proxy flag opposite to the mode, which proves
// that the flag does not touch the title of a running connection. StoppedFailed sets strict as
// well, and the failure has to replace "Интернет закрыт". The missing and the unreported server
// both give an empty detail, not an error.
INSTANTIATE_TEST_SUITE_P(
    Rows, Connection,
    ::testing::Values(
        ConnectionRow{"BusyWinsEvenUnavailable", state(Mode::unavailable), Line{"Подключаемся…", "VPN"}, true, false,
                      {"Подключаемся…", "VPN"}},
        ConnectionRow{"BeforeTheFirstReply", state(Mode::stopped), std::nullopt, false, false,
                      {"Проверяем подключение…", ""}},
        ConnectionRow{"UnavailableBeforeAnyReply", state(Mode::unavailable), std::nullopt, false, false,
                      {"Служба недоступна", "Нет данных"}},
        ConnectionRow{"StoppedThroughTheSystem", state(Mode::stopped), std::nullopt, true, false,
                      {"VPN отключён", "Через обычную сеть"}},
        ConnectionRow{"ProxyStoppedSmart", state(Mode::stopped, ProtectionMode::smart), std::nullopt, true, true,
                      {"Прокси отключён", "Только прямые"}},
        ConnectionRow{"StoppedStrict", state(Mode::stopped, ProtectionMode::strict), std::nullopt, true, false,
                      {"VPN отключён", "Интернет закрыт"}},
        ConnectionRow{"StoppedFailed", state(Mode::stopped, ProtectionMode::strict, true), std::nullopt, true, false,
                      {"VPN отключён", "Защита не подтверждена"}},
        ConnectionRow{"VpnNamesTheServiceServer", onServer(Mode::vpn, server.id()), std::nullopt, true, true,
                      {"VPN подключён", server.name}},
        ConnectionRow{"ProxyNamesTheServiceServer", onServer(Mode::proxy, server.id()), std::nullopt, true, false,
                      {"Прокси включён", server.name}},
        ConnectionRow{"AServerMissingFromTheList", onServer(Mode::vpn, std::string(24, '0')), std::nullopt, true,
                      false, {"VPN подключён", ""}},
        ConnectionRow{"NoServerReported", onServer(Mode::proxy, std::nullopt), std::nullopt, true, false,
                      {"Прокси включён", ""}},
        ConnectionRow{"Gateway", state(Mode::gateway), std::nullopt, true, false, {"Gateway подключён", "Домашняя сеть"}},
        ConnectionRow{"Paused", state(Mode::paused), std::nullopt, true, false, {"Velmor на паузе", "Проверка сети"}},
        ConnectionRow{"Unavailable", state(Mode::unavailable), std::nullopt, true, false,
                      {"Служба недоступна", "Нет данных"}}),
    [](const auto& info) { return info.param.name; });

// The modes are listed by hand, so a new one is not covered until it is added. The streamed raw
// value tells which mode failed, since the loop shares one expectation.
TEST(Active, OnlyTunnelModes) {
    for (Mode mode : {Mode::stopped, Mode::vpn, Mode::proxy, Mode::gateway, Mode::paused, Mode::unavailable})
        EXPECT_EQ(active(state(mode)), mode == Mode::vpn || mode == Mode::proxy) << rawValue(mode);
}

TEST(CheckingConnection, UntilTheFirstReplyUnlessUnavailable) {
    EXPECT_TRUE(checkingConnection(state(Mode::stopped), false));
    EXPECT_FALSE(checkingConnection(state(Mode::stopped), true));
    EXPECT_FALSE(checkingConnection(state(Mode::unavailable), false));
}

// Both forms are expected from the same number of seconds, so a row also checks that they split
// the time alike.
struct ElapsedRow {
    std::string name;
    double seconds;
    std::string digits;
    std::string words;
};

class Elapsed : public ::testing::TestWithParam<ElapsedRow> {};
TEST_P(Elapsed, InDigitsAndInWords) {
    EXPECT_EQ(elapsed(GetParam().seconds, false), GetParam().digits);
    EXPECT_EQ(elapsed(GetParam().seconds, true), GetParam().words);
}
// Mixed drops its fraction: 3725.9 gives 01:02:05, not 06. TwentyTwo is 80542 seconds.
// HundredHours shows that hours are not folded into days and that two digits are a minimum width,
// not a limit. Infinity counts as 0 and is not held at the upper bound, unlike a huge finite
// value.
INSTANTIATE_TEST_SUITE_P(
    Spans, Elapsed,
    ::testing::Values(ElapsedRow{"Zero", 0, "00:00:00", "0 ч 0 мин 0 с"},
                      ElapsedRow{"OneOfEach", 3661, "01:01:01", "1 ч 1 мин 1 с"},
                      ElapsedRow{"Mixed", 3725.9, "01:02:05", "1 ч 2 мин 5 с"},
                      ElapsedRow{"TwentyTwo", 22 * 3600 + 22 * 60 + 22, "22:22:22", "22 ч 22 мин 22 с"},
                      ElapsedRow{"HundredHours", 360000, "100:00:00", "100 ч 0 мин 0 с"},
                      ElapsedRow{"Negative", -5, "00:00:00", "0 ч 0 мин 0 с"},
                      ElapsedRow{"NotANumber", std::nan(""), "00:00:00", "0 ч 0 мин 0 с"},
                      ElapsedRow{"Infinite", std::numeric_limits<double>::infinity(), "00:00:00", "0 ч 0 мин 0 с"}),
    [](const auto& info) { return info.param.name; });

// Only the presence of a text is required, so the bound itself can change without touching this
// test.
TEST(ElapsedBounds, AFarOffStartStillGivesAText) {
    EXPECT_FALSE(elapsed(1e300, false).empty());
    EXPECT_FALSE(elapsed(1e300, true).empty());
}

// The client reads the texts off its current fields.
class ClientTexts : public velmor::testing::ClientHarness {};

TEST_F(ClientTexts, FollowTheStateTheCommandAndTheFirstReply) {
    storePreferences(subscribed());
    make();
    EXPECT_TRUE(client->checkingConnection());
    EXPECT_EQ(client->connection(), (Line{"Проверяем подключение…", ""}));
    startWith(velmor::testing::snapshot(1));
    EXPECT_FALSE(client->checkingConnection());
    EXPECT_EQ(client->connection(), (Line{"VPN отключён", "Через обычную сеть"}));
    // The busy line is expected right after this call, before the link has seen a request or given
    // an answer, so the command has to be shown at once.
    client->power();
    EXPECT_EQ(client->connection(), (Line{"Подключаемся…", "VPN"}));
    // An assertion rather than an expectation: without a waiting call there is nothing for the
    // answer below to reply to.
    ASSERT_TRUE(link.waitForCall());
    Snapshot up = velmor::testing::snapshot(2, Mode::vpn, ProtectionMode::smart);
    // The id has to belong to a server the client holds, otherwise the detail line would be empty
    // instead of its name.
    up.serverID = subscriptionServers.front().id();
    up.work = Work::split;
    link.answer(up);
    settle();
    EXPECT_EQ(client->connection(), (Line{"VPN подключён", subscriptionServers.front().name}));
    EXPECT_EQ(client->protectionTitle(), "Kill Switch · Умный");
    EXPECT_EQ(client->personal(), "Velmor VPN");
    EXPECT_EQ(client->work(), "OrvenaVPN");
    // The work network is split, which alone would read "Раздельный DNS"; smart protection with a
    // running tunnel takes priority.
    EXPECT_EQ(client->dns(), "По правилам");
}

}  // namespace
}  // namespace velmor::status
