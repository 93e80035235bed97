#pragma once

// What the panel's pages derive from the model: which block shows, which control is enabled,
// what a tap does, and the page texts. Plain functions of the client's fields, so that a test can
// reach every rule without drawing anything.

#include <optional>
#include <string>
#include <vector>

#include "Model/Client.h"
#include "Model/Preferences.h"
#include "Protection/ProtectionMode.h"
#include "Records/Endpoint.h"
#include "Records/Snapshot.h"

namespace velmor::pages {

// The client's fields the pages read.
struct View {
    Snapshot state;
    Preferences preferences;
    std::vector<Endpoint> servers;
    std::optional<Client::Activity> busy;
    std::optional<std::string> problem;
    std::optional<ProtectionMode> rejectedProtection;
    bool confirmDisable = false;
    QString copied;

    static View of(const Client& client);

    bool active() const;
    std::optional<Endpoint> selected() const;
};

// How a control is coloured.
enum class Tone { accent, secondary, orange };

std::string modeTitle(ProtectionMode mode);        // "Умный", "Строгий", "Выключен"
std::string modeDescription(ProtectionMode mode);  // the kill-switch row's line

// Home and setup.
bool showsHome(const View& view);
// "Kill Switch · Умный" above the setup blocks, or none.
std::optional<std::string> setupShortcut(const View& view);
std::string setupExplanation(const View& view);
std::string pasteTitle(const View& view);
bool showsRetryLink(const View& view);
bool powerEnabled(const View& view);
bool powerLit(const View& view);
struct Label {
    std::string accessible;
    std::string tooltip;
    friend bool operator==(const Label&, const Label&) = default;
};
Label powerLabel(const View& view);
enum class StatusArea { proxyControls, elapsed, nothing, hint };
StatusArea statusArea(const View& view);
bool showsKillSwitchRow(const View& view);
// "shield" or "checkmark.shield", and the row's colour.
std::string killSwitchRowSymbol(const View& view);
Tone killSwitchRowTone(const View& view);
// The service status block in place of the server list (paused, unavailable).
bool showsServiceStatus(const View& view);
std::string serviceStatusSymbol(const View& view);
std::string serviceStatusText(const View& view);
// The local proxy's address for a scheme name ("SOCKS5" gives "socks5://127.0.0.1:8082").
std::string proxyAddress(const std::string& scheme);
std::string copyTitle(const View& view, const std::string& scheme);

// The kill-switch page.
bool failed(const View& view);
bool restricted(const View& view);
std::optional<ProtectionMode> rejected(const View& view);
bool warning(const View& view);
std::string protectionStatus(const View& view);
std::string protectionDetail(const View& view);
bool rowEnabled(const View& view, ProtectionMode mode);
struct Tap {
    bool confirmDisable = false;
    std::optional<ProtectionMode> send;  // the mode handed to setProtection, or none
    friend bool operator==(const Tap&, const Tap&) = default;
};
// `current` as it was when the row was drawn.
Tap tap(const View& view, ProtectionMode mode, bool current);
enum class Block { offConfirmation, refusedMode, recheck, rulesLink };
Block blockBelowRows(const View& view);
// The re-check block's problem line, or none.
std::optional<std::string> recheckProblem(const View& view);

// The disconnect choice.
std::string choiceHeader(const View& view);  // "Kill Switch · Умный"
std::string keepDetail(const View& view);

// The routes page.
std::string internetNote(const View& view);
std::string workNote();
std::string dnsNote(const View& view);
std::optional<std::string> uplinkLine(const View& view);  // "eth0 → 192.168.1.1"
std::optional<std::string> routesProblem(const View& view);
std::string checkTitle(const View& view);

// The settings page.
std::string modeNote(const View& view);
std::string gatewayNote(const View& view);
std::string killSwitchSymbol(const View& view);
std::string killSwitchState(const View& view);  // "Ошибка", or the mode's title
Tone killSwitchStateTone(const View& view);
std::size_t ruleCount(const View& view);
std::size_t networkCount(const View& view);
bool subscriptionButtonsEnabled(const View& view);

// The server list.
struct Row {
    std::string id;
    std::string name;
    bool symbol = true;  // false: the name begins with a flag, which leads the row
    bool chosen = false;
    std::optional<std::string> latency;  // "42 мс", only on the connected server's row
    friend bool operator==(const Row&, const Row&) = default;
};
// One row per server, in list order.
std::vector<Row> serverRows(const View& view);
bool listEnabled(const View& view);
double listOpacity(const View& view);
// The first scalar of the text is a regional indicator (U+1F1E6 to U+1F1FF).
bool beginsWithFlag(const std::string& name);

}  // namespace velmor::pages
