/*
 * Turns the client's state into values the panel's QML can read and passes the panel's commands
 * back to the client. Apart from the two row lists, no page value is stored here: a getter asks
 * the client directly or builds a new view of it for the functions in `pages`, then converts the
 * answer to a Qt type. The lists are kept as models, so they are refilled before `changed` is
 * emitted for the signals they depend on. Commands return nothing; what they did comes back
 * through the client's signals and the next reads.
 */
#include "Model/PageModel.h"

#include <QLocale>
#include <QTimer>

#include "Model/PageValues.h"

namespace velmor {

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }
// A missing text and an empty one look the same to the page: both arrive as an empty string.
QString q(const std::optional<std::string>& text) { return text ? q(*text) : QString(); }

// The `orange` case leaves the switch and is returned below it, so a value is returned on every
// path. With no `default`, a compiler that checks switches can still point out a tone added later.
QString q(pages::Tone tone) {
    switch (tone) {
        case pages::Tone::accent: return "accent";
        case pages::Tone::secondary: return "secondary";
        case pages::Tone::orange: break;
    }
    return "orange";
}

// Reads back the raw value the rows carry in their "mode" column. Text that names no mode gives an
// empty result, and the callers then do nothing.
std::optional<ProtectionMode> mode(const QString& text) { return parseProtectionMode(text.toStdString()); }

// Seconds from the Unix epoch to 2001-01-01 00:00:00 UTC, the service's time origin.
constexpr double referenceEpoch = 978307200;

// How long "Готово" stays on a copy button.
constexpr int copiedMilliseconds = 820;

}  // namespace

// The client is held by reference and must outlive this object. The column names given to the two
// lists fix the order in which `refreshRows` has to supply its values.
PageModel::PageModel(Client& client, Clipboard* clipboard, QObject* parent)
    : QObject(parent),
      client_(client),
      clipboard_(clipboard),
      modeRows_({"mode", "title", "description", "current", "available"}),
      serverRows_({"serverId", "name", "symbol", "chosen", "latency"}) {
    // The rows read the state, the preferences, the servers and whether a command runs alone.
    for (auto signal : {&Client::preferencesChanged, &Client::serversChanged, &Client::stateChanged,
                        &Client::busyChanged})
        connect(&client_, signal, this, [this] {
            // The rows come first, so a handler of `changed` finds them in step with the getters,
            // which read the client afresh.
            refreshRows();
            emit changed();
        });
    // These signals touch nothing the rows are built from, so they are passed on without a refill.
    for (auto signal : {&Client::problemChanged, &Client::lastUpdateChanged, &Client::confirmDisableChanged,
                        &Client::rejectedProtectionChanged, &Client::wordsChanged, &Client::copiedChanged})
        connect(&client_, signal, this, &PageModel::changed);
    // The client may already hold a state and servers by now, and no signal would repeat them, so
    // the first fill is done here.
    refreshRows();
}

// Both lists are built from one view, so they describe the same moment. They are handed over whole
// through `assign`, which the models use to work out what to update.
void PageModel::refreshRows() {
    const auto view = pages::View::of(client_);
    QList<QVariantList> modes;
    // Values go by position: mode, title, description, current, available. With strict protection
    // on, the second row has the title "Строгий" and `true` in its fourth place.
    for (auto m : allProtectionModes)
        modes.push_back({q(std::string(rawValue(m))), q(pages::modeTitle(m)), q(pages::modeDescription(m)),
                         view.state.protection == m, pages::rowEnabled(view, m)});
    modeRows_.assign(modes);
    QList<QVariantList> servers;
    for (const auto& row : pages::serverRows(view))
        servers.push_back({q(row.id), q(row.name), row.symbol, row.chosen, q(row.latency)});
    serverRows_.assign(servers);
}

// Each use builds a new view, so a getter cannot answer from an outdated one. The macro ends with
// the plain getters; methods further down spell the call out.
#define VIEW pages::View::of(client_)

bool PageModel::showsHome() const { return pages::showsHome(VIEW); }
QString PageModel::setupShortcut() const { return q(pages::setupShortcut(VIEW)); }
QString PageModel::setupExplanation() const { return q(pages::setupExplanation(VIEW)); }
QString PageModel::pasteTitle() const { return q(pages::pasteTitle(VIEW)); }
bool PageModel::showsRetryLink() const { return pages::showsRetryLink(VIEW); }
bool PageModel::powerEnabled() const { return pages::powerEnabled(VIEW); }
bool PageModel::powerLit() const { return pages::powerLit(VIEW); }
QString PageModel::powerLabel() const { return q(pages::powerLabel(VIEW).accessible); }
QString PageModel::powerTooltip() const { return q(pages::powerLabel(VIEW).tooltip); }

// The returned names are what the QML compares against, so renaming one here means changing the
// page too. `hint` doubles as the result for a value outside the cases.
QString PageModel::statusArea() const {
    switch (pages::statusArea(VIEW)) {
        case pages::StatusArea::proxyControls: return "proxyControls";
        case pages::StatusArea::elapsed: return "elapsed";
        case pages::StatusArea::nothing: return "nothing";
        case pages::StatusArea::hint: break;
    }
    return "hint";
}

// A missing start reads as 0. `elapsed` has no special case for that and would count from the
// service's time origin.
double PageModel::since() const { return client_.state().since.value_or(0); }
bool PageModel::words() const { return client_.words(); }

bool PageModel::showsKillSwitchRow() const { return pages::showsKillSwitchRow(VIEW); }
QString PageModel::killSwitchRowSymbol() const { return q(pages::killSwitchRowSymbol(VIEW)); }
QString PageModel::killSwitchRowTone() const { return q(pages::killSwitchRowTone(VIEW)); }
QString PageModel::protectionTitle() const { return q(client_.protectionTitle()); }
QString PageModel::personal() const { return q(client_.personal()); }
QString PageModel::work() const { return q(client_.work()); }
QString PageModel::dns() const { return q(client_.dns()); }
bool PageModel::showsServiceStatus() const { return pages::showsServiceStatus(VIEW); }
QString PageModel::serviceStatusSymbol() const { return q(pages::serviceStatusSymbol(VIEW)); }
QString PageModel::serviceStatusText() const { return q(pages::serviceStatusText(VIEW)); }

// Two things must hold: the service is unreachable now, and there is an earlier update to name.
// Otherwise the text is empty and the line is hidden. An update at 14:05 gives "Последняя проверка
// в 14:05".
QString PageModel::lastCheck() const {
    if (client_.state().mode != Mode::unavailable || client_.lastUpdate().isNull()) return {};
    // The short time of the Russian interface, whatever the locale the desktop runs in.
    static const QLocale russian(QLocale::Russian, QLocale::Russia);
    return "Последняя проверка в " + russian.toString(client_.lastUpdate().time(), QLocale::ShortFormat);
}

QString PageModel::copied() const { return client_.copied(); }
bool PageModel::warning() const { return pages::warning(VIEW); }
QString PageModel::protectionStatus() const { return q(pages::protectionStatus(VIEW)); }
QString PageModel::protectionDetail() const { return q(pages::protectionDetail(VIEW)); }

QString PageModel::block() const {
    switch (pages::blockBelowRows(VIEW)) {
        case pages::Block::offConfirmation: return "offConfirmation";
        case pages::Block::refusedMode: return "refusedMode";
        case pages::Block::recheck: return "recheck";
        case pages::Block::rulesLink: break;
    }
    return "rulesLink";
}

QString PageModel::recheckProblem() const { return q(pages::recheckProblem(VIEW)); }
QString PageModel::choiceHeader() const { return q(pages::choiceHeader(VIEW)); }
QString PageModel::keepDetail() const { return q(pages::keepDetail(VIEW)); }
QString PageModel::internetNote() const { return q(pages::internetNote(VIEW)); }
QString PageModel::workNote() const { return q(pages::workNote()); }
QString PageModel::dnsNote() const { return q(pages::dnsNote(VIEW)); }
QString PageModel::uplinkLine() const { return q(pages::uplinkLine(VIEW)); }
QString PageModel::routesProblem() const { return q(pages::routesProblem(VIEW)); }
QString PageModel::checkTitle() const { return q(pages::checkTitle(VIEW)); }
QString PageModel::modeNote() const { return q(pages::modeNote(VIEW)); }
QString PageModel::gatewayNote() const { return q(pages::gatewayNote(VIEW)); }
QString PageModel::killSwitchSymbol() const { return q(pages::killSwitchSymbol(VIEW)); }
QString PageModel::killSwitchState() const { return q(pages::killSwitchState(VIEW)); }
QString PageModel::killSwitchStateTone() const { return q(pages::killSwitchStateTone(VIEW)); }
int PageModel::ruleCount() const { return static_cast<int>(pages::ruleCount(VIEW)); }
int PageModel::networkCount() const { return static_cast<int>(pages::networkCount(VIEW)); }
bool PageModel::subscriptionButtonsEnabled() const { return pages::subscriptionButtonsEnabled(VIEW); }

bool PageModel::listEnabled() const { return pages::listEnabled(VIEW); }
double PageModel::listOpacity() const { return pages::listOpacity(VIEW); }

#undef VIEW

// Moves the desktop's time to the service's origin, then subtracts the start. With `now` at Unix
// second 1778310925.7 and `since` 800000000, the service time is 800003725.7 and the difference
// 3725.7, shown as "01:02:05". A desktop clock behind the start makes the difference negative;
// `status::elapsed` is left to deal with that.
QString PageModel::elapsed(const QDateTime& now, double since, bool words) const {
    double seconds = static_cast<double>(now.toMSecsSinceEpoch()) / 1000 - referenceEpoch - since;
    return q(status::elapsed(seconds, words));
}

// Being a method, this has no change signal of its own. A QML binding on it is evaluated again
// only if it also reads a property that announces changes, such as `copied`.
QString PageModel::copyTitle(const QString& scheme) const {
    return q(pages::copyTitle(pages::View::of(client_), scheme.toStdString()));
}

void PageModel::power() { client_.power(); }
void PageModel::paste() { client_.paste(); }
void PageModel::retry() { client_.retry(); }
void PageModel::retrySubscription() { client_.retrySubscription(); }
void PageModel::toggleTime() { client_.toggleTime(); }

// `pages::tap` decides both outcomes: whether to ask for confirmation and which mode, if any, to
// send. From smart, "off" only asks, a press on the current "smart" row withdraws the question,
// and "strict" is sent.
void PageModel::tapMode(const QString& text, bool current) {
    auto m = mode(text);
    if (!m) return;
    auto result = pages::tap(pages::View::of(client_), *m, current);
    // Set on every press, also to false, so that a question left open by an earlier press goes
    // away.
    client_.setConfirmDisable(result.confirmDisable);
    if (result.send) client_.setProtection(*result.send);
}

// Does not pass through `pages::tap`, so even "off" goes to the client with no question asked
// here.
void PageModel::setProtection(const QString& text) {
    if (auto m = mode(text)) client_.setProtection(*m);
}

void PageModel::retryRejected() {
    if (auto m = pages::rejected(pages::View::of(client_))) client_.setProtection(*m);
}

void PageModel::stop(bool disarm) { client_.stop(disarm); }

// The first server with this id is taken and the loop ends there. An id that is no longer listed,
// for example from a row drawn before the list changed, selects nothing.
void PageModel::choose(const QString& id) {
    for (const auto& server : client_.servers())
        if (q(server.id()) == id) return client_.choose(server);
}

// `update` takes a whole set of preferences, so the current ones are copied and one field changed;
// the others keep their values.
void PageModel::setAutoGateway(bool on) {
    Preferences next = client_.preferences();
    next.auto_ = on;
    client_.update(std::move(next));
}

void PageModel::openRules(const QString& parent) {
    // The parent is set before the page switches, so whatever reacts to the switch already finds
    // where to return. Any text other than "protection" leads back to the settings.
    client_.rulesParent = parent == "protection" ? Client::Page::protection : Client::Page::settings;
    client_.setPage(Client::Page::rules);
}

void PageModel::copyAddress(const QString& scheme) {
    // Written whether or not the desktop took it; "Готово" only says the button was pressed.
    if (clipboard_) clipboard_->setText(pages::proxyAddress(scheme.toStdString()));
    client_.setCopied(scheme);
    // The timer clears only its own mark. With HTTP pressed at 0 ms and SOCKS5 at 500 ms, the HTTP
    // timer at 820 ms finds SOCKS5 and leaves it; that one goes at 1320 ms. Passing `this` as
    // context drops the call if the model is destroyed first, and `scheme` is captured by value
    // because the argument is gone by then.
    QTimer::singleShot(copiedMilliseconds, this, [this, scheme] {
        if (client_.copied() == scheme) client_.setCopied({});
    });
}

}  // namespace velmor
