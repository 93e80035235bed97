/*
 * Computes the panel's texts, symbols, colours and enabled controls from a View, a by-value copy
 * of the client's fields. Many of the functions are chains of early returns, so the order of the
 * tests is the priority between states. The kill-switch values build on each other: failed and
 * restricted decide rejected, and together these feed the warning, the status and detail lines,
 * the rows and the block under them. No function here changes the View or keeps state between
 * calls, so a page may call them in whatever order it needs.
 */
#include "Model/PageValues.h"

#include "Support/Failure.h"
#include "Support/Unicode.h"

namespace velmor::pages {

// The values are positional and must follow the order in which View declares its fields. A View
// already taken does not follow later changes in the client.
View View::of(const Client& client) {
    return View{client.state(),   client.preferences(),        client.servers(),          client.busy(),
                client.problem(), client.rejectedProtection(), client.confirmDisable(), client.copied()};
}

bool View::active() const { return status::active(state); }

// An id that no server carries gives the same empty result as no stored id, so callers treat a
// stale choice as none.
std::optional<Endpoint> View::selected() const {
    if (!preferences.selected) return std::nullopt;
    for (const auto& server : servers)
        if (server.id() == *preferences.selected) return server;
    return std::nullopt;
}

// Off leaves the switch for the final return. With no default label, a compiler that checks enum
// switches can point out a newly added mode here.
std::string modeTitle(ProtectionMode mode) {
    switch (mode) {
        case ProtectionMode::smart: return "Умный";
        case ProtectionMode::strict: return "Строгий";
        case ProtectionMode::off: break;
    }
    return "Выключен";
}

std::string modeDescription(ProtectionMode mode) {
    switch (mode) {
        case ProtectionMode::smart: return "Прямые маршруты работают. Остальной трафик ждёт VPN.";
        case ProtectionMode::strict: return "Весь публичный интернет заблокирован, включая прямые маршруты.";
        case ProtectionMode::off: break;
    }
    return "Приложения могут выйти в интернет напрямую, в обход VPN.";
}

// Home and setup.

bool showsHome(const View& view) { return !view.servers.empty() && view.selected().has_value(); }

// A stale choice does not hide the shortcut: with smart armed and an id outside the list it still
// reads "Kill Switch · Умный".
std::optional<std::string> setupShortcut(const View& view) {
    if (view.state.protection == ProtectionMode::off || view.selected()) return std::nullopt;
    return "Kill Switch · " + modeTitle(view.state.protection);
}

std::string setupExplanation(const View& view) {
    return view.problem ? *view.problem : "Скопируйте ссылку от VPN-провайдера. Она сохранится в хранилище паролей.";
}

std::string pasteTitle(const View& view) { return view.busy ? view.busy->title : "Вставить из буфера"; }

bool showsRetryLink(const View& view) { return view.preferences.subscription && !view.busy; }

bool powerEnabled(const View& view) {
    return !view.busy && view.state.mode != Mode::gateway && view.state.mode != Mode::unavailable;
}

bool powerLit(const View& view) { return view.active() || view.state.mode == Mode::gateway; }

Label powerLabel(const View& view) {
    if (view.state.mode == Mode::gateway) return {"Управляет Gateway", "Подключением управляет домашний шлюз"};
    // Paused is named here but not in powerLit, so a paused button is unlit yet labelled for
    // disconnecting.
    if (view.active() || view.state.mode == Mode::paused) return {"Отключить Velmor", "Отключить Velmor"};
    return {"Включить Velmor", "Включить Velmor"};
}

StatusArea statusArea(const View& view) {
    // A running task or a problem wins over the connection, so a VPN with a start time shows the
    // hint while busy.
    if (!view.active() || view.busy || view.problem) return StatusArea::hint;
    // Tested before since, so a proxy with a start time still gets its controls.
    if (view.state.mode == Mode::proxy) return StatusArea::proxyControls;
    return view.state.since ? StatusArea::elapsed : StatusArea::nothing;
}

bool showsKillSwitchRow(const View& view) { return view.state.mode != Mode::gateway && !view.preferences.proxy; }

std::string killSwitchRowSymbol(const View& view) {
    return view.state.protection == ProtectionMode::off || view.state.protectionFailed ? "shield" : "checkmark.shield";
}

Tone killSwitchRowTone(const View& view) {
    // Failure comes first: protection recorded as off but failed is orange, not secondary.
    if (view.state.protectionFailed) return Tone::orange;
    return view.state.protection == ProtectionMode::off ? Tone::secondary : Tone::accent;
}

bool showsServiceStatus(const View& view) {
    return view.state.mode == Mode::paused || view.state.mode == Mode::unavailable;
}

// Modes other than paused all get the symbol of an unavailable service, so the value fits only
// where showsServiceStatus is true. The same holds for serviceStatusText.
std::string serviceStatusSymbol(const View& view) {
    return view.state.mode == Mode::paused ? "pause.circle" : "network.slash";
}

std::string serviceStatusText(const View& view) {
    return view.state.mode == Mode::paused ? "Настройки рабочей сети сохраняются."
                                           : "Для подключения установите службу из комплекта Velmor.";
}

// modeNote spells out the same host and port in its text, so the two must change together.
std::string proxyAddress(const std::string& scheme) { return unicode::lowercased(scheme) + "://127.0.0.1:8082"; }

std::string copyTitle(const View& view, const std::string& scheme) {
    return view.copied == QString::fromStdString(scheme) ? "Готово" : scheme;
}

// The kill-switch page.

bool failed(const View& view) { return view.state.protectionFailed || view.state.mode == Mode::unavailable; }

bool restricted(const View& view) { return view.preferences.proxy || view.state.mode == Mode::gateway; }

// A refusal counts only while its problem text is present, and failure or restriction hides it. A
// leftover strict without a problem therefore gives none, and the pages show the mode in force.
std::optional<ProtectionMode> rejected(const View& view) {
    if (failed(view) || restricted(view) || !view.problem) return std::nullopt;
    return view.rejectedProtection;
}

bool warning(const View& view) {
    return failed(view) || rejected(view) || view.state.protection == ProtectionMode::off;
}

// A task without a target mode, such as loading a subscription, gives none, so the status lines
// keep describing the current protection while it runs.
static std::optional<ProtectionMode> changing(const View& view) {
    return view.busy ? view.busy->protection : std::nullopt;
}

std::string protectionStatus(const View& view) {
    if (auto target = changing(view))
        return *target == ProtectionMode::off ? "Выключаем защиту…" : "Включаем «" + modeTitle(*target) + "»…";
    if (failed(view)) return "Защита не подтверждена";
    bool off = view.state.protection == ProtectionMode::off;
    // Off is tested before active(), so a connected VPN without protection still reads "Защита
    // выключена".
    if (!rejected(view)) return off ? "Защита выключена" : view.active() ? "Защита включена" : "VPN отключён";
    return off ? "Не удалось включить защиту" : "Режим не изменён";
}

std::string protectionDetail(const View& view) {
    if (changing(view)) return "Ждём подтверждения от службы Velmor.";
    if (failed(view)) return "Не удалось проверить фильтр пакетов.";
    // protectionStatus has no such step: a restricted page keeps its usual status, and only this
    // line tells the user what to change.
    if (restricted(view)) return "Выберите «Весь компьютер» и личное подключение.";
    auto refused = rejected(view);
    if (!refused) {
        if (view.state.protection == ProtectionMode::off) return "Прямой выход без VPN разрешён.";
        if (view.active()) return "Защита останется после отключения VPN.";
        return view.state.protection == ProtectionMode::smart ? "Доступны только прямые маршруты."
                                                               : "Публичный интернет заблокирован.";
    }
    std::string text = "Режим «" + modeTitle(*refused) + "» не включён. ";
    if (view.state.protection == ProtectionMode::off) return text + "Защита выключена.";
    return text + "Действует «" + modeTitle(view.state.protection) + "».";
}

bool rowEnabled(const View& view, ProtectionMode mode) {
    if (view.busy || view.state.mode == Mode::unavailable) return false;
    // Failed can only mean protectionFailed here, since unavailable has already returned. Off
    // stays tappable under failure and restriction, so protection can still be lifted when arming
    // it is not possible.
    return mode == ProtectionMode::off || !(failed(view) || restricted(view));
}

// Sets at most one of the two results. Turning off asks first when protection is armed or its
// state has failed, even if off is already the current row. Otherwise the mode is sent, unless the
// row was current when drawn, which leaves both results empty.
Tap tap(const View& view, ProtectionMode mode, bool current) {
    Tap result;
    result.confirmDisable =
        mode == ProtectionMode::off && (view.state.protection != ProtectionMode::off || failed(view));
    if (!result.confirmDisable && !current) result.send = mode;
    return result;
}

Block blockBelowRows(const View& view) {
    if (view.confirmDisable) return Block::offConfirmation;
    if (rejected(view) && view.problem) return Block::refusedMode;
    // The text comparison catches a protection failure reported as a problem while failed is still
    // false. An empty problem compares unequal.
    if (failed(view) || view.problem == message(Failure::protection)) return Block::recheck;
    return Block::rulesLink;
}

// The comparison is by exact text: a problem worded just like the detail line above would show
// twice, so it is dropped.
std::optional<std::string> recheckProblem(const View& view) {
    if (!view.problem || *view.problem == protectionDetail(view)) return std::nullopt;
    return view.problem;
}

// The disconnect choice.

std::string choiceHeader(const View& view) { return "Kill Switch · " + modeTitle(view.state.protection); }

// Modes other than smart get the strict wording, so the sentence holds only while protection is
// armed.
std::string keepDetail(const View& view) {
    return std::string("Kill Switch останется включён. ") +
           (view.state.protection == ProtectionMode::smart ? "Останутся только прямые маршруты."
                                                           : "Публичный интернет будет заблокирован.");
}

// The routes page.

std::string internetNote(const View& view) {
    if (view.state.mode == Mode::gateway) return "Выход выбирает домашний шлюз.";
    if (view.active()) {
        auto server = view.selected();
        return "Через sing-box · " + (server ? server->name : std::string());
    }
    if (view.state.protection == ProtectionMode::off) return "Маршрутом управляет система.";
    return status::protectionTitle(view.state);
}

std::string workNote() { return "Рабочие маршруты и настройки компании остаются под управлением системы."; }

std::string dnsNote(const View& view) {
    if (view.state.protection != ProtectionMode::off) return "Имена прямых маршрутов разрешаются вне VPN.";
    if (view.state.work == Work::split) return "Рабочие имена обслуживают серверы компании.";
    return "Velmor сохраняет приоритет рабочих серверов DNS.";
}

std::optional<std::string> uplinkLine(const View& view) {
    if (!view.state.uplink) return std::nullopt;
    return view.state.uplink->device + " → " + view.state.uplink->router;
}

std::optional<std::string> routesProblem(const View& view) { return view.problem ? view.problem : view.state.reason; }

std::string checkTitle(const View& view) { return view.busy ? view.busy->title : "Проверить ещё раз"; }

// The settings page.

std::string modeNote(const View& view) {
    // Armed protection is tested first, so its note replaces the proxy address even when the proxy
    // is preferred.
    if (view.state.protection != ProtectionMode::off) return "Для прокси сначала выключите Kill Switch.";
    if (view.preferences.proxy) return "Укажите 127.0.0.1:8082 в нужных приложениях.";
    return "Рабочие маршруты и DNS сохраняются.";
}

std::string gatewayNote(const View& view) {
    if (view.state.protection != ProtectionMode::off && view.preferences.auto_)
        return "При включённой защите компьютер остаётся на личном подключении.";
    return "Если трафик уже идёт через домашний Gateway, второй туннель не нужен.";
}

std::string killSwitchSymbol(const View& view) {
    return view.state.protection != ProtectionMode::off && !view.state.protectionFailed ? "checkmark.shield" : "shield";
}

std::string killSwitchState(const View& view) {
    return view.state.protectionFailed ? "Ошибка" : modeTitle(view.state.protection);
}

// Unlike killSwitchRowTone, off is accent here, not secondary.
Tone killSwitchStateTone(const View& view) { return view.state.protectionFailed ? Tone::orange : Tone::accent; }

std::size_t ruleCount(const View& view) {
    return view.preferences.trafficRules ? view.preferences.trafficRules->size() : 0;
}

std::size_t networkCount(const View& view) {
    return view.preferences.localNetworks ? view.preferences.localNetworks->size() : 0;
}

// Unavailable is not among the excluded modes, so a subscription can still be managed then,
// provided protection is off.
bool subscriptionButtonsEnabled(const View& view) {
    return !view.busy && !view.active() && view.state.mode != Mode::gateway && view.state.mode != Mode::paused &&
           view.state.protection == ProtectionMode::off;
}

// The server list.

bool beginsWithFlag(const std::string& name) {
    bool flag = false;
    unicode::forEachScalar(name, [&](std::int32_t scalar, std::size_t, std::size_t) {
        flag = scalar >= 0x1F1E6 && scalar <= 0x1F1FF;
        // Returning false ends the walk after the first scalar, so a flag later in the name does
        // not count. An empty name never gets here and keeps the initial false.
        return false;
    });
    return flag;
}

std::vector<Row> serverRows(const View& view) {
    std::vector<Row> rows;
    rows.reserve(view.servers.size());
    for (const auto& server : view.servers) {
        Row row{server.id(), server.name, !beginsWithFlag(server.name), false, std::nullopt};
        row.chosen = view.preferences.selected == row.id;
        // Latency is tested for presence, not value, so 0 shows as "0 мс". An empty serverID
        // equals no row's id, so a latency without a server appears nowhere.
        if (view.state.latency && view.state.serverID == row.id)
            row.latency = std::to_string(*view.state.latency) + " мс";
        rows.push_back(std::move(row));
    }
    return rows;
}

bool listEnabled(const View& view) { return !view.busy && view.state.mode != Mode::gateway; }

double listOpacity(const View& view) { return view.state.mode == Mode::gateway ? 0.46 : 1.0; }

}  // namespace velmor::pages
