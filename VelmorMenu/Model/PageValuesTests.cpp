/*
 * Checks the page values by editing a small base View and comparing the derived texts, flags and
 * enums with expected ones. Each table row carries a named edit; the parameterised test applies it
 * through made and then checks several functions against the same View, so a row also shows how
 * they agree with one another. Plain tests cover sequences where one View is changed step by step,
 * and there each step inherits the fields set before it. No client is built here: the fields are
 * set directly, including combinations chosen just to test which rule wins.
 */
#include "Model/PageValues.h"

#include <functional>

#include <gtest/gtest.h>

#include "Support/Failure.h"
#include "TestSupport/ClientHarness.h"

namespace velmor::pages {
namespace {

using testing::endpoint;

// A model state built up by small edits, named for the table's messages.
struct Case {
    // Becomes part of the generated test's name, so GoogleTest needs it unique within its table
    // and made of letters, digits or underscores.
    std::string name;
    // May be empty, written {} in the tables, for a row that tests the base state itself.
    std::function<void(View&)> edit;
};

// Two servers with the first one chosen, and the other fields left at their defaults. The tables
// rely on those defaults: their unedited rows expect an inactive state with protection off, no
// task and no problem.
View base() {
    View view;
    view.servers = {endpoint("a.example"), endpoint("b.example")};
    view.preferences.selected = view.servers.front().id();
    return view;
}

View made(const std::function<void(View&)>& edit) {
    View view = base();
    // Calling an empty std::function throws std::bad_function_call, so rows without an edit have
    // to skip the call.
    if (edit) edit(view);
    return view;
}

// Without an argument the task has no target mode, as for a connection or a subscription load.
// With one it stands for a protection change, which alters the kill-switch status. The title is
// the text that the paste and check buttons are expected to show while busy.
Client::Activity activity(std::optional<ProtectionMode> protection = std::nullopt) {
    return {"Загружаем подписку…", "Velmor", protection};
}


// Home and setup.

struct HomeCase {
    Case state;
    // False when the list is empty and also when the stored id matches no server in it.
    bool home;
    bool powerEnabled;
    // Independent of powerEnabled: a gateway is lit but disabled, while a stopped client is
    // enabled but unlit.
    bool lit;
    Label label;
    StatusArea area;
    // Goes by the proxy preference and gateway mode. The Proxy row therefore sets both the mode
    // and the preference, and ProxyPreferenceStopped shows that the preference alone hides the
    // row.
    bool killSwitchRow;
    bool serviceStatus;
};

// One View per row goes through all the home functions, so contradictory controls for the same
// state would show up side by side.
class HomeTable : public ::testing::TestWithParam<HomeCase> {};

TEST_P(HomeTable, ShowsWhatTheStateAsks) {
    const auto& c = GetParam();
    View view = made(c.state.edit);
    EXPECT_EQ(showsHome(view), c.home);
    EXPECT_EQ(powerEnabled(view), c.powerEnabled);
    EXPECT_EQ(powerLit(view), c.lit);
    EXPECT_EQ(powerLabel(view), c.label);
    EXPECT_EQ(statusArea(view), c.area);
    EXPECT_EQ(showsKillSwitchRow(view), c.killSwitchRow);
    EXPECT_EQ(showsServiceStatus(view), c.serviceStatus);
}

// The accessible text and the tooltip are the same for on and off; only the gateway label has two
// different strings.
const Label on{"Включить Velmor", "Включить Velmor"};
const Label off{"Отключить Velmor", "Отключить Velmor"};
const Label gateway{"Управляет Gateway", "Подключением управляет домашний шлюз"};

// Vpn rows differ in one field at a time. With since at 100 the area is elapsed, and without it
// nothing. A task or a problem turns it into the hint, yet the button stays lit because the mode
// is still active. Proxy sets since as well, to show that its controls win over the elapsed time.
// Paused is unlit but carries the disconnect label, while Unavailable is unlit and disabled with
// the connect label.
INSTANTIATE_TEST_SUITE_P(
    States, HomeTable,
    ::testing::Values(
        HomeCase{{"Stopped", {}}, true, true, false, on, StatusArea::hint, true, false},
        HomeCase{{"NoServers", [](View& v) { v.servers.clear(); }}, false, true, false, on, StatusArea::hint, true, false},
        HomeCase{{"ChoiceNotInList", [](View& v) { v.preferences.selected = "ffffffffffffffffffffffff"; }},
                 false, true, false, on, StatusArea::hint, true, false},
        HomeCase{{"VpnWithSince", [](View& v) { v.state.mode = Mode::vpn; v.state.since = 100; }},
                 true, true, true, off, StatusArea::elapsed, true, false},
        HomeCase{{"VpnWithoutSince", [](View& v) { v.state.mode = Mode::vpn; }},
                 true, true, true, off, StatusArea::nothing, true, false},
        HomeCase{{"Proxy", [](View& v) { v.state.mode = Mode::proxy; v.state.since = 1; v.preferences.proxy = true; }},
                 true, true, true, off, StatusArea::proxyControls, false, false},
        HomeCase{{"VpnBusy", [](View& v) { v.state.mode = Mode::vpn; v.state.since = 1; v.busy = activity(); }},
                 true, false, true, off, StatusArea::hint, true, false},
        HomeCase{{"VpnProblem", [](View& v) { v.state.mode = Mode::vpn; v.problem = "x"; }},
                 true, true, true, off, StatusArea::hint, true, false},
        HomeCase{{"Gateway", [](View& v) { v.state.mode = Mode::gateway; }},
                 true, false, true, gateway, StatusArea::hint, false, false},
        HomeCase{{"Paused", [](View& v) { v.state.mode = Mode::paused; }},
                 true, true, false, off, StatusArea::hint, true, true},
        HomeCase{{"Unavailable", [](View& v) { v.state.mode = Mode::unavailable; }},
                 true, false, false, on, StatusArea::hint, true, true},
        HomeCase{{"ProxyPreferenceStopped", [](View& v) { v.preferences.proxy = true; }},
                 true, true, false, on, StatusArea::hint, false, false}),
    [](const auto& info) { return info.param.state.name; });

TEST(SetupValues, ShortcutNamesTheArmedModeOnlyWithoutAChosenServer) {
    // The servers stay in the list; clearing the choice is enough to make selected() empty.
    View view = made([](View& v) { v.preferences.selected.reset(); v.state.protection = ProtectionMode::strict; });
    EXPECT_EQ(setupShortcut(view), "Kill Switch · Строгий");
    view.state.protection = ProtectionMode::smart;
    EXPECT_EQ(setupShortcut(view), "Kill Switch · Умный");
    // With protection off there is no shortcut, although there is still no chosen server.
    view.state.protection = ProtectionMode::off;
    EXPECT_EQ(setupShortcut(view), std::nullopt);
}

// Follows one load from its start to its failure. The order matters: the subscription stays stored
// from the second step on, so the retry link depends on busy alone after that.
TEST(SetupValues, PasteBlockFollowsTheLoadAndItsFailure) {
    View view = made([](View& v) { v.servers.clear(); });
    EXPECT_EQ(setupExplanation(view), "Скопируйте ссылку от VPN-провайдера. Она сохранится в хранилище паролей.");
    EXPECT_EQ(pasteTitle(view), "Вставить из буфера");
    EXPECT_FALSE(showsRetryLink(view));

    view.preferences.subscription = "https://sub.example/x";
    view.busy = activity();
    EXPECT_EQ(pasteTitle(view), "Загружаем подписку…");
    // The link is already stored, so it is the running task that hides the retry.
    EXPECT_FALSE(showsRetryLink(view));

    // The task has to end first, or the retry link would stay hidden despite the problem.
    view.busy.reset();
    view.problem = "Подписка не загрузилась";
    EXPECT_EQ(setupExplanation(view), "Подписка не загрузилась");
    EXPECT_TRUE(showsRetryLink(view));
}

struct RowLookCase {
    Case state;
    std::string symbol;
    // Not implied by the symbol: "shield" goes with secondary when protection is off and with
    // orange when it has failed.
    Tone tone;
};
class KillSwitchRowTable : public ::testing::TestWithParam<RowLookCase> {};

TEST_P(KillSwitchRowTable, SymbolAndColour) {
    View view = made(GetParam().state.edit);
    EXPECT_EQ(killSwitchRowSymbol(view), GetParam().symbol);
    EXPECT_EQ(killSwitchRowTone(view), GetParam().tone);
}

// Both damaged rows expect the same look, whether the recorded mode is strict or off, because
// failure outranks the mode. Without a failure, off and armed differ in symbol and in colour.
INSTANTIATE_TEST_SUITE_P(
    States, KillSwitchRowTable,
    ::testing::Values(
        RowLookCase{{"Off", {}}, "shield", Tone::secondary},
        RowLookCase{{"Smart", [](View& v) { v.state.protection = ProtectionMode::smart; }}, "checkmark.shield", Tone::accent},
        RowLookCase{{"StrictDamaged", [](View& v) { v.state.protection = ProtectionMode::strict; v.state.protectionFailed = true; }},
                    "shield", Tone::orange},
        RowLookCase{{"OffDamaged", [](View& v) { v.state.protectionFailed = true; }}, "shield", Tone::orange}),
    [](const auto& info) { return info.param.state.name; });

// Covers the two modes for which showsServiceStatus is true; the texts have no meaning of their
// own outside them.
TEST(HomeValues, ServiceStatusBlockTexts) {
    View view = made([](View& v) { v.state.mode = Mode::paused; });
    EXPECT_EQ(serviceStatusSymbol(view), "pause.circle");
    EXPECT_EQ(serviceStatusText(view), "Настройки рабочей сети сохраняются.");
    view.state.mode = Mode::unavailable;
    EXPECT_EQ(serviceStatusSymbol(view), "network.slash");
    EXPECT_EQ(serviceStatusText(view), "Для подключения установите службу из комплекта Velmor.");
}

TEST(HomeValues, ProxyCopyAddressesAndTheDoneTitle) {
    EXPECT_EQ(proxyAddress("SOCKS5"), "socks5://127.0.0.1:8082");
    EXPECT_EQ(proxyAddress("HTTP"), "http://127.0.0.1:8082");
    View view = base();
    // One copied scheme marks one button: "HTTP" becomes "Готово" while "SOCKS5" keeps its name.
    view.copied = "HTTP";
    EXPECT_EQ(copyTitle(view, "HTTP"), "Готово");
    EXPECT_EQ(copyTitle(view, "SOCKS5"), "SOCKS5");
}

// The kill-switch page.

struct ProtectionCase {
    Case state;
    // A change in progress comes first, then failure, then a refusal, and last the plain state of
    // the mode and the connection.
    std::string status;
    std::string detail;
    // Follows the recorded protection, not the target of a change. ChangingToStrict still warns
    // because the state is off, and TurningOff does not because smart is still in force.
    bool warning;
    // Chosen apart from the status line. ProtectionFailureText has an ordinary status and detail,
    // yet its problem text alone leads to the re-check block.
    Block block;
    // Off may be open where the other two are locked, as in ProxyOnly, GatewayInCharge and
    // Damaged. A task or an unavailable service locks all three.
    std::array<bool, 3> enabled;  // smart, strict, off
};

class ProtectionTable : public ::testing::TestWithParam<ProtectionCase> {};

TEST_P(ProtectionTable, HeaderRowsAndBlock) {
    const auto& c = GetParam();
    View view = made(c.state.edit);
    EXPECT_EQ(protectionStatus(view), c.status);
    EXPECT_EQ(protectionDetail(view), c.detail);
    EXPECT_EQ(warning(view), c.warning);
    EXPECT_EQ(blockBelowRows(view), c.block);
    // Pairs by index, so allProtectionModes must keep the order and length of the enabled array.
    // The raw value in the message tells which mode differed.
    for (std::size_t i = 0; i < allProtectionModes.size(); ++i)
        EXPECT_EQ(rowEnabled(view, allProtectionModes[i]), c.enabled[i]) << rawValue(allProtectionModes[i]);
}

// Taken from message() rather than written out, so the row keeps matching blockBelowRows when the
// wording changes.
const std::string protectionFailure = message(Failure::protection);

// The refusal rows show what rejected needs. With smart in force, strict refused and a problem
// set, the detail names both modes: "Режим «Строгий» не включён. Действует «Умный»." Without the
// problem the same refusal leaves no trace. In ProxyOnly the problem is set, but the proxy
// preference makes the page restricted, so the refusal is hidden again and the block is the rules
// link. In ConnectInFlight the task has no target mode, so the texts describe smart as usual and
// just the rows are locked. The last row sets a failure and a task too, and the off question still
// wins the block.
INSTANTIATE_TEST_SUITE_P(
    States, ProtectionTable,
    ::testing::Values(
        ProtectionCase{{"Off", {}}, "Защита выключена", "Прямой выход без VPN разрешён.", true, Block::rulesLink,
                       {true, true, true}},
        ProtectionCase{{"SmartConnected", [](View& v) { v.state.protection = ProtectionMode::smart; v.state.mode = Mode::vpn; }},
                       "Защита включена", "Защита останется после отключения VPN.", false, Block::rulesLink, {true, true, true}},
        ProtectionCase{{"StrictStopped", [](View& v) { v.state.protection = ProtectionMode::strict; }},
                       "VPN отключён", "Публичный интернет заблокирован.", false, Block::rulesLink, {true, true, true}},
        ProtectionCase{{"SmartStopped", [](View& v) { v.state.protection = ProtectionMode::smart; }},
                       "VPN отключён", "Доступны только прямые маршруты.", false, Block::rulesLink, {true, true, true}},
        ProtectionCase{{"ChangingToStrict", [](View& v) { v.busy = activity(ProtectionMode::strict); }},
                       "Включаем «Строгий»…", "Ждём подтверждения от службы Velmor.", true, Block::rulesLink, {false, false, false}},
        ProtectionCase{{"TurningOff", [](View& v) { v.state.protection = ProtectionMode::smart; v.busy = activity(ProtectionMode::off); }},
                       "Выключаем защиту…", "Ждём подтверждения от службы Velmor.", false, Block::rulesLink, {false, false, false}},
        ProtectionCase{{"ConnectInFlight", [](View& v) { v.state.protection = ProtectionMode::smart; v.busy = activity(); }},
                       "VPN отключён", "Доступны только прямые маршруты.", false, Block::rulesLink, {false, false, false}},
        ProtectionCase{{"RefusedStrictWhileSmart",
                        [](View& v) { v.state.protection = ProtectionMode::smart; v.rejectedProtection = ProtectionMode::strict; v.problem = "нет"; }},
                       "Режим не изменён", "Режим «Строгий» не включён. Действует «Умный».", true, Block::refusedMode, {true, true, true}},
        ProtectionCase{{"RefusedSmartWhileOff", [](View& v) { v.rejectedProtection = ProtectionMode::smart; v.problem = "нет"; }},
                       "Не удалось включить защиту", "Режим «Умный» не включён. Защита выключена.", true, Block::refusedMode,
                       {true, true, true}},
        ProtectionCase{{"RefusedWithoutProblem", [](View& v) { v.state.protection = ProtectionMode::smart; v.rejectedProtection = ProtectionMode::strict; }},
                       "VPN отключён", "Доступны только прямые маршруты.", false, Block::rulesLink, {true, true, true}},
        ProtectionCase{{"ProxyOnly", [](View& v) { v.preferences.proxy = true; v.rejectedProtection = ProtectionMode::smart; v.problem = "нет"; }},
                       "Защита выключена", "Выберите «Весь компьютер» и личное подключение.", true, Block::rulesLink, {false, false, true}},
        ProtectionCase{{"GatewayInCharge", [](View& v) { v.state.mode = Mode::gateway; v.state.protection = ProtectionMode::smart; }},
                       "VPN отключён", "Выберите «Весь компьютер» и личное подключение.", false, Block::rulesLink, {false, false, true}},
        ProtectionCase{{"Unavailable", [](View& v) { v.state.mode = Mode::unavailable; v.state.protection = ProtectionMode::smart; }},
                       "Защита не подтверждена", "Не удалось проверить фильтр пакетов.", true, Block::recheck, {false, false, false}},
        ProtectionCase{{"Damaged", [](View& v) { v.state.protectionFailed = true; v.state.protection = ProtectionMode::strict; }},
                       "Защита не подтверждена", "Не удалось проверить фильтр пакетов.", true, Block::recheck, {false, false, true}},
        ProtectionCase{{"ProtectionFailureText", [](View& v) { v.state.protection = ProtectionMode::smart; v.problem = protectionFailure; }},
                       "VPN отключён", "Доступны только прямые маршруты.", false, Block::recheck, {true, true, true}},
        ProtectionCase{{"OtherProblem", [](View& v) { v.problem = "Сеть пропала"; }},
                       "Защита выключена", "Прямой выход без VPN разрешён.", true, Block::rulesLink, {true, true, true}},
        ProtectionCase{{"OffQuestionWinsEverything",
                        [](View& v) { v.confirmDisable = true; v.state.protectionFailed = true; v.busy = activity(); }},
                       "Защита не подтверждена", "Не удалось проверить фильтр пакетов.", true, Block::offConfirmation,
                       {false, false, false}}),
    [](const auto& info) { return info.param.state.name; });

struct TapCase {
    Case state;
    ProtectionMode mode;
    // Holds confirmDisable, then the mode to send; no row expects both.
    Tap expected;
};
class TapTable : public ::testing::TestWithParam<TapCase> {};

TEST_P(TapTable, AsksOrSends) {
    const auto& c = GetParam();
    View view = made(c.state.edit);
    // Current is worked out from the same View, as if the row had just been drawn.
    EXPECT_EQ(tap(view, c.mode, view.state.protection == c.mode), c.expected);
}

// Choosing off while smart asks and sends nothing. Choosing off while off does neither, because
// the row is current. The last row has the same mode and the same current row, but the failure
// brings the question back: the recorded off is not confirmed then. Moving from smart to strict is
// sent without a question.
INSTANTIATE_TEST_SUITE_P(
    Rows, TapTable,
    ::testing::Values(
        TapCase{{"OffWhileOff", {}}, ProtectionMode::off, {false, std::nullopt}},
        TapCase{{"SmartFromOff", {}}, ProtectionMode::smart, {false, ProtectionMode::smart}},
        TapCase{{"OffWhileSmart", [](View& v) { v.state.protection = ProtectionMode::smart; }}, ProtectionMode::off, {true, std::nullopt}},
        TapCase{{"StrictFromSmart", [](View& v) { v.state.protection = ProtectionMode::smart; }}, ProtectionMode::strict,
                {false, ProtectionMode::strict}},
        TapCase{{"SmartAgain", [](View& v) { v.state.protection = ProtectionMode::smart; }}, ProtectionMode::smart, {false, std::nullopt}},
        TapCase{{"OffWhileDamagedAndOff", [](View& v) { v.state.protectionFailed = true; }}, ProtectionMode::off, {true, std::nullopt}}),
    [](const auto& info) { return info.param.state.name; });

TEST(ProtectionValues, RecheckProblemHiddenWhenItRepeatsTheDetail) {
    // Unavailable makes failed true, so the detail line is this very sentence and the problem
    // would only repeat it.
    View view = made([](View& v) { v.state.mode = Mode::unavailable; v.problem = "Не удалось проверить фильтр пакетов."; });
    EXPECT_EQ(recheckProblem(view), std::nullopt);
    view.problem = "Служба не отвечает";
    EXPECT_EQ(recheckProblem(view), "Служба не отвечает");
}

TEST(ProtectionValues, TitlesAndDescriptions) {
    EXPECT_EQ(modeTitle(ProtectionMode::smart), "Умный");
    EXPECT_EQ(modeTitle(ProtectionMode::strict), "Строгий");
    EXPECT_EQ(modeTitle(ProtectionMode::off), "Выключен");
    EXPECT_EQ(modeDescription(ProtectionMode::smart), "Прямые маршруты работают. Остальной трафик ждёт VPN.");
    EXPECT_EQ(modeDescription(ProtectionMode::strict), "Весь публичный интернет заблокирован, включая прямые маршруты.");
    EXPECT_EQ(modeDescription(ProtectionMode::off), "Приложения могут выйти в интернет напрямую, в обход VPN.");
}

TEST(DisconnectChoiceValues, HeaderAndKeepDetailFollowTheMode) {
    View view = made([](View& v) { v.state.protection = ProtectionMode::smart; });
    EXPECT_EQ(choiceHeader(view), "Kill Switch · Умный");
    EXPECT_EQ(keepDetail(view), "Kill Switch останется включён. Останутся только прямые маршруты.");
    // Only the mode changes, so the difference in both texts comes from it.
    view.state.protection = ProtectionMode::strict;
    EXPECT_EQ(choiceHeader(view), "Kill Switch · Строгий");
    EXPECT_EQ(keepDetail(view), "Kill Switch останется включён. Публичный интернет будет заблокирован.");
}

// The routes page.

struct RoutesCase {
    Case state;
    // The mode decides before protection does: GatewayArmed names the home gateway although strict
    // is armed.
    std::string internet;
    // Protection decides first here, then split work. GatewayArmed therefore gets the text about
    // direct routes in the same row where the internet note ignores its protection.
    std::string dns;
};
class RoutesTable : public ::testing::TestWithParam<RoutesCase> {};

TEST_P(RoutesTable, Notes) {
    View view = made(GetParam().state.edit);
    EXPECT_EQ(internetNote(view), GetParam().internet);
    EXPECT_EQ(dnsNote(view), GetParam().dns);
}

// An active mode without a chosen server leaves the note ending right after the separator, as
// ProxyNoServerChosen expects. SmartStopped builds its expected text with status::protectionTitle
// from a snapshot that sets just the protection, so it checks that the note is passed on from
// there and does not fix its wording.
INSTANTIATE_TEST_SUITE_P(
    States, RoutesTable,
    ::testing::Values(
        RoutesCase{{"Stopped", {}}, "Маршрутом управляет система.", "Velmor сохраняет приоритет рабочих серверов DNS."},
        RoutesCase{{"StoppedSplitWork", [](View& v) { v.state.work = Work::split; }}, "Маршрутом управляет система.",
                   "Рабочие имена обслуживают серверы компании."},
        RoutesCase{{"Vpn", [](View& v) { v.state.mode = Mode::vpn; }}, "Через sing-box · Сервер a.example",
                   "Velmor сохраняет приоритет рабочих серверов DNS."},
        RoutesCase{{"ProxyNoServerChosen", [](View& v) { v.state.mode = Mode::proxy; v.preferences.selected.reset(); }},
                   "Через sing-box · ", "Velmor сохраняет приоритет рабочих серверов DNS."},
        RoutesCase{{"GatewayArmed", [](View& v) { v.state.mode = Mode::gateway; v.state.protection = ProtectionMode::strict; }},
                   "Выход выбирает домашний шлюз.", "Имена прямых маршрутов разрешаются вне VPN."},
        RoutesCase{{"SmartStopped", [](View& v) { v.state.protection = ProtectionMode::smart; }},
                   status::protectionTitle([] { Snapshot s; s.protection = ProtectionMode::smart; return s; }()),
                   "Имена прямых маршрутов разрешаются вне VPN."}),
    [](const auto& info) { return info.param.state.name; });

TEST(RoutesValues, UplinkProblemAndButton) {
    View view = base();
    EXPECT_EQ(uplinkLine(view), std::nullopt);
    EXPECT_EQ(routesProblem(view), std::nullopt);
    EXPECT_EQ(checkTitle(view), "Проверить ещё раз");
    view.state.uplink = Uplink{"en0", "192.168.1.1"};
    view.state.reason = "Причина";
    EXPECT_EQ(uplinkLine(view), "en0 → 192.168.1.1");
    EXPECT_EQ(routesProblem(view), "Причина");
    // The reason is still set from the step above, so this shows that the client's problem wins
    // over it.
    view.problem = "Ошибка";
    view.busy = activity();
    EXPECT_EQ(routesProblem(view), "Ошибка");
    EXPECT_EQ(checkTitle(view), "Загружаем подписку…");
}

// The settings page.

struct SettingsCase {
    // The gateway note depends on the armed mode and the auto_ preference together.
    // SmartWithGateway leaves auto_ at its default and expects the note about the personal
    // connection, so that default has to be true.
    Case state;
    std::string modeNote;
    std::string gatewayNote;
    std::string symbol;
    std::string killSwitch;
    // Accent for off as well as for the armed modes, unlike the home row, which uses secondary for
    // off.
    Tone tone;
    bool subscriptionButtons;
};
class SettingsTable : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsTable, NotesRowAndButtons) {
    const auto& c = GetParam();
    View view = made(c.state.edit);
    EXPECT_EQ(modeNote(view), c.modeNote);
    EXPECT_EQ(gatewayNote(view), c.gatewayNote);
    EXPECT_EQ(killSwitchSymbol(view), c.symbol);
    EXPECT_EQ(killSwitchState(view), c.killSwitch);
    EXPECT_EQ(killSwitchStateTone(view), c.tone);
    EXPECT_EQ(subscriptionButtonsEnabled(view), c.subscriptionButtons);
}

// Named because the table repeats these sentences; each holds one note's full text, compared
// exactly.
const std::string keeps = "Рабочие маршруты и DNS сохраняются.";
const std::string secondTunnel = "Если трафик уже идёт через домашний Gateway, второй туннель не нужен.";
const std::string stays = "При включённой защите компьютер остаётся на личном подключении.";
const std::string proxyFirst = "Для прокси сначала выключите Kill Switch.";

// The last four rows each close the subscription buttons for one reason with protection off: an
// active mode, paused, gateway or a task. The armed rows close them through protection alone.
// Damaged keeps the notes of an armed mode, since those go by the recorded protection, while its
// symbol, state and colour go by the failure.
INSTANTIATE_TEST_SUITE_P(
    States, SettingsTable,
    ::testing::Values(
        SettingsCase{{"Stopped", {}}, keeps, secondTunnel, "shield", "Выключен", Tone::accent, true},
        SettingsCase{{"ProxyPreference", [](View& v) { v.preferences.proxy = true; }},
                     "Укажите 127.0.0.1:8082 в нужных приложениях.", secondTunnel, "shield", "Выключен", Tone::accent, true},
        SettingsCase{{"SmartWithGateway", [](View& v) { v.state.protection = ProtectionMode::smart; }},
                     proxyFirst, stays, "checkmark.shield", "Умный", Tone::accent, false},
        SettingsCase{{"StrictNoGateway", [](View& v) { v.state.protection = ProtectionMode::strict; v.preferences.auto_ = false; }},
                     proxyFirst, secondTunnel, "checkmark.shield", "Строгий", Tone::accent, false},
        SettingsCase{{"Damaged", [](View& v) { v.state.protection = ProtectionMode::smart; v.state.protectionFailed = true; }},
                     proxyFirst, stays, "shield", "Ошибка", Tone::orange, false},
        SettingsCase{{"Connected", [](View& v) { v.state.mode = Mode::vpn; }}, keeps, secondTunnel, "shield", "Выключен", Tone::accent, false},
        SettingsCase{{"Paused", [](View& v) { v.state.mode = Mode::paused; }}, keeps, secondTunnel, "shield", "Выключен", Tone::accent, false},
        SettingsCase{{"Gateway", [](View& v) { v.state.mode = Mode::gateway; }}, keeps, secondTunnel, "shield", "Выключен", Tone::accent, false},
        SettingsCase{{"Busy", [](View& v) { v.busy = activity(); }}, keeps, secondTunnel, "shield", "Выключен", Tone::accent, false}),
    [](const auto& info) { return info.param.state.name; });

TEST(SettingsValues, CountsAreZeroWithoutStoredLists) {
    View view = base();
    EXPECT_EQ(ruleCount(view), 0u);
    EXPECT_EQ(networkCount(view), 0u);
    // Default elements are enough, as only the size is read.
    view.preferences.trafficRules = std::vector<TrafficRule>(3);
    view.preferences.localNetworks = std::vector<LocalNetwork>(2);
    EXPECT_EQ(ruleCount(view), 3u);
    EXPECT_EQ(networkCount(view), 2u);
}

// The server list.

struct FlagCase {
    std::string name;
    std::string text;
    bool flag;
};
class FlagTable : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagTable, OnlyARegionalIndicatorFirstDropsTheSymbol) {
    EXPECT_EQ(beginsWithFlag(GetParam().text), GetParam().flag);
}

// LastIndicator checks that the upper bound U+1F1FF is included, and BelowRange sits one below the
// lower bound U+1F1E6. Letter has a flag after its text and fails if the scan goes past the first
// scalar. IllFormed is a four-byte UTF-8 sequence cut to three bytes, which must not pass for a
// flag.
INSTANTIATE_TEST_SUITE_P(
    Names, FlagTable,
    ::testing::Values(FlagCase{"Flag", "\U0001F1E9\U0001F1EA Frankfurt", true},
                      FlagCase{"LastIndicator", "\U0001F1FF", true},
                      FlagCase{"Letter", "Frankfurt \U0001F1E9\U0001F1EA", false},
                      FlagCase{"OtherEmoji", "\U0001F680 Fast", false},
                      FlagCase{"BelowRange", "\U0001F1E5", false},
                      FlagCase{"Empty", "", false},
                      FlagCase{"IllFormed", "\xF0\x9F\x87", false}),
    [](const auto& info) { return info.param.name; });

// The chosen server is the third and the connected one the second, so a mix-up of the two ids
// would mark the wrong row.
TEST(ServerRows, ListOrderChoiceAndLatencyOnTheConnectedRow) {
    View view = base();
    view.servers.push_back(endpoint("c.example"));
    view.servers[1].name = "\U0001F1F3\U0001F1F1 Amsterdam";
    view.preferences.selected = view.servers[2].id();
    view.state.serverID = view.servers[1].id();
    view.state.latency = 42;
    auto rows = serverRows(view);
    // ASSERT rather than EXPECT, because the lines below index the rows and must not run on a
    // shorter list.
    ASSERT_EQ(rows.size(), 3u);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ(rows[0], (Row{view.servers[0].id(), "Сервер a.example", true, false, std::nullopt}));
    EXPECT_EQ(rows[1], (Row{view.servers[1].id(), "\U0001F1F3\U0001F1F1 Amsterdam", false, false, "42 мс"}));
    EXPECT_EQ(rows[2], (Row{view.servers[2].id(), "Сервер c.example", true, true, std::nullopt}));

    // Zero is a measured value, not an absent one, so the text has to stay.
    view.state.latency = 0;
    EXPECT_EQ(serverRows(view)[1].latency, "0 мс");
    // The latency is still set here; without a server id it belongs to no row.
    view.state.serverID.reset();
    for (const auto& row : serverRows(view)) EXPECT_EQ(row.latency, std::nullopt);
    // An id outside the list marks no row, and no other row takes its place.
    view.preferences.selected = "000000000000000000000000";
    for (const auto& row : serverRows(view)) EXPECT_FALSE(row.chosen);
}

TEST(ServerRows, GatewayDimsAndLocksBusyOnlyLocks) {
    View view = base();
    EXPECT_TRUE(listEnabled(view));
    EXPECT_EQ(listOpacity(view), 1.0);
    view.busy = activity();
    EXPECT_FALSE(listEnabled(view));
    EXPECT_EQ(listOpacity(view), 1.0);
    // The task is cleared first, so the lock checked next comes from gateway mode alone.
    view.busy.reset();
    view.state.mode = Mode::gateway;
    EXPECT_FALSE(listEnabled(view));
    EXPECT_EQ(listOpacity(view), 0.46);
}

}  // namespace
}  // namespace velmor::pages
