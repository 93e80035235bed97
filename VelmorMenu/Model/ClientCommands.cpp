// The user's commands: each checks the state, does nothing when it does not apply, and otherwise
// hands the gate the activity to show, the action for the service and the preferences to keep once
// the service has accepted it. Also the texts the panel reads off the state.

#include <QPointer>
#include <QString>
#include <QUrl>

#include "Model/Client.h"
#include "Model/RuleUpdateFlow.h"
#include "Protection/Protection.h"
#include "Support/Failure.h"

namespace velmor {

namespace {

const char* const pasteHint = "Скопируйте HTTPS-ссылку на подписку и повторите.";
const char* const proxyRefusal = "Чтобы включить прокси, сначала выключите Kill Switch.";
const char* const fullMacHint = "Выберите «Весь компьютер» и личное подключение.";

}  // namespace

// Skips gateway mode, a pause, a running command and the server already chosen, then leaves the
// saving or sending to update().
void Client::choose(const Endpoint& endpoint) {
    if (state_.mode == Mode::gateway || state_.mode == Mode::paused || busy_) return;
    auto id = endpoint.id();
    if (preferences_.selected == id) return;
    Preferences next = preferences_;
    next.selected = id;
    // The activity is passed in because update() would otherwise label a server change as a
    // network check: its own label looks at proxy and auto_ alone.
    update(std::move(next), Activity{"Меняем сервер…", endpoint.name, {}});
}

void Client::update(Preferences next, std::optional<Activity> activity) {
    if (busy_ || next == preferences_) return;
    const bool protectionOn = state_.protection != ProtectionMode::off;
    if (protectionOn && next.proxy) return setProblem(std::string(proxyRefusal));
    if (!activity) {
        if (next.proxy != preferences_.proxy)
            activity = Activity{"Меняем режим…", next.proxy ? "Только прокси" : "Весь компьютер", {}};
        else
            activity = Activity{"Проверяем сеть…", next.auto_ ? "Gateway" : "Velmor Connect", {}};
    }
    const bool connected = active() || state_.mode == Mode::gateway || state_.mode == Mode::paused;
    if (connected) {
        auto changed = plan(next);
        if (!changed) return;
        return perform(Action{Action::Apply{*changed}}, std::move(*activity), std::move(next));
    }
    if (!protectionOn) {
        // Nothing runs and nothing is armed: the service has nothing to follow.
        if (retryPreferencesRead()) return;
        if (!save(next)) return setProblem(Failure::keychain);
        setPreferences(std::move(next));
        return setProblem(std::nullopt);
    }
    // Armed while stopped: the kill switch follows the new server, rules or local networks.
    std::optional<Protection> policy;
    if (auto changed = plan(next)) {
        try {
            policy = Protection(state_.protection, *changed);
        } catch (...) {
        }
    }
    if (!policy) return setProblem(Failure::protection);
    perform(Action{Action::Protect{*policy}}, std::move(*activity), std::move(next));
}

void Client::setProtection(ProtectionMode mode) {
    if (busy_ || state_.mode == Mode::unavailable) return;
    setRejectedProtection(std::nullopt);
    Activity activity{active() ? "Переподключаем VPN…" : "Меняем защиту…", "Kill Switch", mode};
    if (mode == ProtectionMode::off) {
        setConfirmDisable(false);
        Preferences next = preferences_;
        next.protectedServers.reset();
        return perform(Action{Action::Protect{std::nullopt}}, std::move(activity), std::move(next));
    }
    // The arming save below needs the stored preferences, not the defaults held after a failed read.
    if (retryPreferencesRead()) return;
    std::optional<Protection> policy;
    if (state_.mode != Mode::gateway && !preferences_.proxy) {
        if (auto armed = plan(preferences_)) {
            try {
                policy = Protection(mode, *armed);
            } catch (...) {
            }
        }
    }
    if (!policy) return setProblem(std::string(fullMacHint));
    // The server list is stored before the kill switch can cut the network off.
    Preferences next = preferences_;
    next.protectedServers = servers_;
    if (!save(next)) {
        setRejectedProtection(mode);
        return setProblem(Failure::keychain);
    }
    setPreferences(std::move(next));
    perform(Action{Action::Protect{*policy}}, std::move(activity), std::nullopt);
}

// Acts only while the disconnect question is open. The question is closed after the state checks,
// so a call in a state that cannot be stopped leaves it open, while a disarm with protection off
// closes it and sends nothing.
void Client::stop(bool disarm) {
    if (!confirming_ || busy_) return;
    if (!active() && state_.mode != Mode::paused) return;
    setConfirming(false);
    const bool protectionOn = state_.protection != ProtectionMode::off;
    if (disarm) {
        if (!protectionOn) return;
        Preferences next = preferences_;
        next.protectedServers.reset();
        return perform(Action{Action::StopAndDisarm{}}, Activity{"Отключаемся…", "VPN и Kill Switch", {}},
                       std::move(next));
    }
    perform(Action{Action::Stop{}}, Activity{"Отключаемся…", preferences_.proxy ? "Прокси" : "VPN", {}}, std::nullopt);
}

void Client::retry() {
    if (servers_.empty() && preferences_.subscription) return retrySubscription();
    perform(Action{Action::Check{}}, Activity{"Проверяем сеть…", "", {}}, std::nullopt);
}

void Client::retrySubscription() {
    if (!preferences_.subscription) return;
    QPointer<Client> self(this);
    // Runs load() from the event loop, after the caller has returned. The link is copied into the
    // lambda, so a later change of preferences_ cannot alter it.
    QMetaObject::invokeMethod(
        this, [self, link = *preferences_.subscription] { if (self) self->load(link); }, Qt::QueuedConnection);
}

void Client::paste() {
    std::optional<std::string> text = clipboard_ ? clipboard_->text() : std::nullopt;
    if (!text) return setProblem(std::string(pasteHint));
    QString trimmed = QString::fromStdString(*text).trimmed();
    // The scheme as written, not as the parser folds it; and a link the stored document reads back.
    std::string link = trimmed.toStdString();
    QUrl url(trimmed, QUrl::StrictMode);
    // The prefix test is case-sensitive, so an upper-case HTTPS is refused although QUrl would
    // fold it; a link with three slashes is refused for its empty host.
    if (!trimmed.startsWith(QLatin1String("https:")) || !url.isValid() || url.host().isEmpty() ||
        !Preferences::isLink(link))
        return setProblem(std::string(pasteHint));
    QPointer<Client> self(this);
    QMetaObject::invokeMethod(this, [self, link] { if (self) self->load(link); }, Qt::QueuedConnection);
}

void Client::toggleTime() {
    words_ = !words_;
    // Written and synced before the signal, so the choice is stored by the time listeners hear of
    // it.
    defaults_.setValue("words", words_);
    defaults_.sync();
    emit wordsChanged();
}

void Client::requestRules(bool download) { rules_->request(download); }

const RuleNotice& Client::ruleNotice() const { return rules_->notice(); }

// --- What the panel shows -------------------------------------------------------------------

bool Client::checkingConnection() const { return status::checkingConnection(state_, !lastUpdate_.isNull()); }

std::string Client::protectionTitle() const { return status::protectionTitle(state_); }

status::Line Client::connection() const {
    std::optional<status::Line> running;
    if (busy_) running = status::Line{busy_->title, busy_->target};
    return status::connection(state_, running, !lastUpdate_.isNull(), preferences_.proxy, servers_);
}

std::string Client::personal() const { return status::personal(state_); }
std::string Client::work() const { return status::work(state_); }
std::string Client::dns() const { return status::dns(state_); }

}  // namespace velmor
