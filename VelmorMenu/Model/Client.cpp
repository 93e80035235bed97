/*
 * Turns user commands, timed polls and subscription downloads into requests to the service, and
 * folds the replies into fields whose changes are signalled. A command passes through perform()
 * and a poll through read(); both go on to exchange(), and take() then judges the reply against
 * the state held. busy_ and currentRead_ keep the two apart: a poll is skipped while either is
 * set, and a command waits for a read already in flight. Preferences that come with a command
 * reach the store after the service has accepted it, and memory after the store has; when the
 * store refuses, rollBack() may ask the service to go back. Callbacks hold a QPointer, because a
 * reply may come after the client is gone.
 */
#include "Model/Client.h"

#include <QPointer>
#include <QUrl>

#include "Gateway/Gateway.h"
#include "Model/LaunchOptions.h"
#include "Model/RuleUpdateFlow.h"
#include "Network/LocalNetwork.h"
#include "Protection/Protection.h"
#include "Subscription/Subscription.h"
#include "Support/Failure.h"

namespace velmor {

namespace {

const char* flag(bool value) { return value ? "true" : "false"; }

template <class T>
bool holds(const Action& action) {
    return std::holds_alternative<T>(action.value);
}

}  // namespace

Client::Client(Services services, Options options, QObject* parent)
    : QObject(parent),
      link_(services.link),
      store_(services.store),
      log_(services.log),
      defaults_(services.defaults),
      loadSubscription_(std::move(services.loadSubscription)),
      refusal_(std::move(services.refusal)),
      options_(std::move(options)),
      clipboard_(services.clipboard),
      rules_(std::make_unique<RuleUpdateFlow>(*this, link_, std::move(services.rules), std::move(services.ruleStore),
                                              options_.clock)) {
    downloadOnConnect = LaunchOptions::parse(options_.arguments).downloadOnConnect();
    connect(rules_.get(), &RuleUpdateFlow::noticeChanged, this, &Client::ruleNoticeChanged);
    // Single shot: the next poll is armed when the previous one has ended, so a slow reply delays
    // polling instead of piling up reads. Nothing runs until finishStart() arms it for the first
    // time.
    poller_.setSingleShot(true);
    poller_.setTimerType(Qt::PreciseTimer);
    poller_.setInterval(options_.pollInterval);
    connect(&poller_, &QTimer::timeout, this, &Client::poll);
}

Client::~Client() {
    // A download still running delivers to this object; it must be over before the object goes.
    workers_.waitForDone();
}

std::vector<Endpoint> Client::downloadSubscription(const std::string& link, const std::string& hardware) {
    return Subscription::load(link, hardware);
}

// --- Fields ---------------------------------------------------------------------------------

void Client::setPreferences(Preferences value) {
    // The comparison, here and in the setters below, keeps an unchanged value from emitting, so a
    // poll that brings nothing new causes no repaint.
    if (value == preferences_) return;
    preferences_ = std::move(value);
    emit preferencesChanged();
}

void Client::setServers(std::vector<Endpoint> value) {
    if (value == servers_) return;
    servers_ = std::move(value);
    emit serversChanged();
}

void Client::setState(Snapshot value) {
    // A disconnect choice on screen closes as soon as the service reports a change.
    if (confirming_ && (value.revision != state_.revision || value.mode != state_.mode)) setConfirming(false);
    if (value == state_) return;
    state_ = std::move(value);
    emit stateChanged();
}

void Client::setBusy(std::optional<Activity> value) {
    if (value == busy_) return;
    busy_ = std::move(value);
    emit busyChanged();
}

void Client::setProblem(std::optional<std::string> value) {
    if (value == problem_) return;
    problem_ = std::move(value);
    emit problemChanged();
}

void Client::setProblem(Failure failure) { setProblem(message(failure)); }

void Client::setLastUpdate(QDateTime value) {
    // No comparison here: each reply taken moves the time, so the signal goes out with each one.
    lastUpdate_ = std::move(value);
    emit lastUpdateChanged();
}

void Client::setPage(Page page) {
    if (page == page_) return;
    page_ = page;
    emit pageChanged();
}

void Client::setConfirming(bool confirming) {
    if (confirming == confirming_) return;
    confirming_ = confirming;
    emit confirmingChanged();
}

void Client::setConfirmDisable(bool confirmDisable) {
    if (confirmDisable == confirmDisable_) return;
    confirmDisable_ = confirmDisable;
    emit confirmDisableChanged();
}

void Client::setRejectedProtection(std::optional<ProtectionMode> value) {
    if (value == rejectedProtection_) return;
    rejectedProtection_ = value;
    emit rejectedProtectionChanged();
}

void Client::setCopied(const QString& copied) {
    if (copied == copied_) return;
    copied_ = copied;
    emit copiedChanged();
}

// A paused service does not count as active, which is why power() and load() test for Mode::paused
// themselves.
bool Client::active() const { return state_.mode == Mode::vpn || state_.mode == Mode::proxy; }

std::optional<Endpoint> Client::selected() const {
    if (!preferences_.selected) return std::nullopt;
    for (const auto& server : servers_)
        if (server.id() == *preferences_.selected) return server;
    return std::nullopt;
}

// Builds what the service needs to run the selected server under the preferences given, not
// necessarily the ones held: rollBack() passes the saved ones. Empty when nothing is selected or
// when the selected id is not in servers_, as after a reload that dropped that server; callers
// then have nothing to connect to.
std::optional<Plan> Client::plan(const Preferences& p) const {
    if (!p.selected) return std::nullopt;
    for (const auto& server : servers_) {
        auto id = server.id();
        if (id != *p.selected) continue;
        std::optional<std::vector<std::uint8_t>> key;
        if (p.subscription) key = Gateway::key(*p.subscription);
        return Plan{server, p.proxy, p.auto_, key, p.trafficRules, LocalNetwork::selected(p.localNetworks, id)};
    }
    return std::nullopt;
}

// --- Start-up and reads ---------------------------------------------------------------------

void Client::start(bool connectOnLaunch, std::function<void()> done) {
    if (!done) done = [] {};
    // ready_ is set before the first asynchronous step, so a second call made while the first is
    // still reading or downloading returns here and its `done` runs at once.
    if (ready_) return done();
    try {
        setPreferences(store_.read());
    } catch (...) {
        // Start-up goes on with the default preferences. The problem shown also matters later:
        // finishStart() does not connect while there is one.
        setProblem(Failure::keychain);
    }
    words_ = defaults_.value("words", false).toBool();
    emit wordsChanged();
    ready_ = true;
    emit readyChanged();
    // The stored protected list fills the panel before the service has answered. With protection
    // on it also stays, since the download below is then skipped.
    if (preferences_.protectedServers && !preferences_.protectedServers->empty())
        setServers(*preferences_.protectedServers);

    QPointer<Client> self(this);
    synchronize([self, connectOnLaunch, done] {
        if (!self) return;
        // load() refuses under protection anyway. An unavailable service is tested here because
        // load() does not look at that mode.
        if (self->state_.protection == ProtectionMode::off && self->state_.mode != Mode::unavailable &&
            self->preferences_.subscription) {
            self->load(*self->preferences_.subscription, [self, connectOnLaunch, done] {
                if (!self) return;
                if (self->servers_.empty()) return self->finishStart(connectOnLaunch, done);
                // The state was read before the download, which may have taken long. It is read
                // again so that finishStart() decides on a fresh mode.
                self->synchronize([self, connectOnLaunch, done] {
                    if (self) self->finishStart(connectOnLaunch, done);
                });
            });
            return;
        }
        self->finishStart(connectOnLaunch, done);
    });
}

void Client::finishStart(bool connectOnLaunch, std::function<void()> done) {
    auto chosen = selected();
    log_.write(ApplicationLog::Level::notice, "Launch: servers=" + std::to_string(servers_.size()) +
                                                  " selected=" + flag(chosen.has_value()) +
                                                  " connect=" + flag(connectOnLaunch));
    // Connects only from a stopped service: one that already runs is left alone, and power() would
    // answer it with the disconnect question.
    if (connectOnLaunch && chosen && state_.mode == Mode::stopped && !problem_) power();
    pollerStarted_ = true;
    schedulePoll();
    done();
}

void Client::schedulePoll() { poller_.start(); }

void Client::poll() {
    // An idle application sends nothing; a read that would overlap a command or a read is skipped.
    bool wanted = !servers_.empty() || state_.protection != ProtectionMode::off;
    if (wanted && !busy_ && !currentRead_) {
        QPointer<Client> self(this);
        read([self] {
            if (self) self->schedulePoll();
        });
        return;
    }
    schedulePoll();
}

void Client::synchronize(std::function<void()> done) {
    if (!done) done = [] {};
    if (busy_ || currentRead_) return done();
    read(std::move(done));
}

void Client::read(std::function<void()> done) {
    // Set before sending, so that a command arriving meanwhile joins readWaiters_ instead of
    // overlapping the read.
    currentRead_ = true;
    QPointer<Client> self(this);
    exchange(Action{Action::Read{}}, std::nullopt, [self, done] {
        if (!self) return;
        self->currentRead_ = false;
        // The list is moved out first: a waiter runs arbitrary steps, and an addition to the
        // vector during the loop would invalidate it. currentRead_ is already false, so a command
        // started from here does not queue behind a read that is over.
        auto waiters = std::move(self->readWaiters_);
        self->readWaiters_.clear();
        for (auto& waiter : waiters) waiter();
        done();
    });
}

// --- Commands -------------------------------------------------------------------------------

bool Client::retryPreferencesRead() {
    if (store_.readSucceeded()) return false;
    std::optional<Preferences> stored;
    try {
        stored = store_.readStored();
    } catch (...) {
        // Still unreachable: the command goes on and its save refuses; a document that does not
        // decode is replaced by that save.
        return false;
    }
    // The store has answered, even if it holds nothing, so its complaint goes. Another problem on
    // screen is left alone.
    if (problem_ == message(Failure::keychain)) setProblem(std::nullopt);
    if (!stored) return false;  // nothing stored: the defaults held are the user's preferences
    setPreferences(std::move(*stored));
    if (preferences_.protectedServers && !preferences_.protectedServers->empty() && servers_.empty())
        setServers(*preferences_.protectedServers);
    return true;
}

void Client::perform(Action action, Activity activity, std::optional<Preferences> next) {
    if (busy_) return;
    if (retryPreferencesRead()) return;
    setBusy(std::move(activity));
    setRejectedProtection(std::nullopt);
    setProblem(std::nullopt);
    // The revision the user was looking at. If it is 12 here and the read being waited for brings
    // 13, a StopAndDisarm is refused with a conflict; other actions go out with revision 13, which
    // exchange() reads when it sends.
    const std::uint64_t base = state_.revision;

    QPointer<Client> self(this);
    auto run = [self, action = std::move(action), next = std::move(next), base] {
        if (!self) return;
        if (holds<Action::StopAndDisarm>(action) &&
            (self->state_.revision != base || self->state_.mode == Mode::unavailable)) {
            // Disarming what the user did not see is refused; nothing is sent.
            self->setProblem(Failure::conflict);
            self->setBusy(std::nullopt);
            return;
        }
        self->exchange(action, next, [self] {
            if (self) self->setBusy(std::nullopt);
        });
    };
    // Queued, so nothing is sent inside the caller's own stack. busy_ is already set, so between
    // now and then a second command is dropped and no poll begins; the read tested for below is
    // one that was in flight before.
    QMetaObject::invokeMethod(
        this,
        [self, run = std::move(run)] {
            if (!self) return;
            if (self->currentRead_) {
                self->readWaiters_.push_back(run);
                return;
            }
            run();
        },
        Qt::QueuedConnection);
}

void Client::power() {
    if (state_.mode == Mode::gateway || busy_) return;
    // A paused service gets the disconnect question too; it is not connected again from here.
    if (active() || state_.mode == Mode::paused) {
        setConfirming(true);
        return;
    }
    auto connecting = plan(preferences_);
    // No usable selection: the button does nothing, and busy_ and the problem shown stay as they
    // were.
    if (!connecting) return;
    // The preferences are passed unchanged, so take() finds them equal to those held and saves
    // nothing, unless they changed in between.
    perform(Action{Action::Apply{*connecting}}, Activity{"Подключаемся…", preferences_.proxy ? "Прокси" : "VPN", {}},
            preferences_);
}

void Client::load(const std::string& link, std::function<void()> done) {
    if (!done) done = [] {};
    // `done` runs on each refusal as well; start() depends on that to reach finishStart().
    if (busy_ || active() || state_.mode == Mode::paused || state_.mode == Mode::gateway ||
        state_.protection != ProtectionMode::off)
        return done();
    // A store that cannot be reached refuses the save: the list is not downloaded for nothing
    // (each download hands the provider the device id).
    if (!retryPreferencesRead() && !store_.maySave()) {
        setProblem(Failure::keychain);
        return done();
    }
    QUrl url(QString::fromStdString(link));
    setBusy(Activity{"Загружаем подписку…", url.host().toStdString(), {}});

    struct Outcome {
        std::vector<Endpoint> servers;
        std::optional<std::string> problem;
    };
    // Shared between the worker, which fills it, and deliver, which reads it. deliver is queued
    // only after the worker has finished writing, so no lock is needed.
    auto outcome = std::make_shared<Outcome>();
    QPointer<Client> self(this);
    auto deliver = [self, outcome, link, done] {
        if (!self) return;
        if (outcome->problem) {
            self->setProblem(outcome->problem);
            self->setBusy(std::nullopt);
            return done();
        }
        Preferences next = self->preferences_;
        bool sameLink = next.subscription == link;
        bool kept = false;
        // The selection survives only under the same link and only if the new list still has its
        // id. With B selected, a list of A and B keeps it and a list of A and C clears it; a
        // different link clears it even if B appears there.
        if (sameLink && next.selected)
            for (const auto& server : outcome->servers) kept = kept || server.id() == *next.selected;
        if (!kept) next.selected.reset();
        // Local networks name servers of the old subscription.
        if (!sameLink) next.localNetworks.reset();
        next.subscription = link;
        // Protection was off when the load began, but a state read already in flight may have
        // reported it on since. The list is then stored as the protected servers, which start()
        // shows without a download.
        if (self->state_.protection != ProtectionMode::off)
            next.protectedServers = outcome->servers;
        else
            next.protectedServers.reset();
        // Saved first, taken into memory second: after a refusal the old preferences and the old
        // servers stay together, and the downloaded list is dropped.
        if (!self->save(next)) {
            self->setProblem(Failure::keychain);
        } else {
            self->setPreferences(std::move(next));
            self->setServers(std::move(outcome->servers));
            self->refreshRules();
            self->setProblem(std::nullopt);
            self->setPage(Page::main);
        }
        self->setBusy(std::nullopt);
        done();
    };
    // Copies for the worker, which must not read the client's fields from its own thread.
    auto loader = loadSubscription_;
    auto hardware = preferences_.hardware;
    workers_.start([self, loader, link, hardware, outcome, deliver] {
        try {
            outcome->servers = loader(link, hardware);
        } catch (Failure failure) {
            // A Failure names its own message; any other exception is reported as a failed fetch.
            // Neither may leave the worker, or deliver would not run and busy_ would stay set.
            outcome->problem = message(failure);
        } catch (...) {
            outcome->problem = message(Failure::fetch);
        }
        // Brings the result back to the client's thread. The destructor waits for this pool, so
        // the client still exists when the call is posted.
        QMetaObject::invokeMethod(self.data(), deliver, Qt::QueuedConnection);
    });
}

bool Client::save(const Preferences& next) {
    try {
        store_.save(next);
        return true;
    } catch (...) {
        return false;
    }
}

// --- Exchange -------------------------------------------------------------------------------

Snapshot Client::unavailableState(ProtectionMode protection, bool protectedServersStored) {
    Snapshot state;
    state.protection = protection;
    state.protectionFailed = protection != ProtectionMode::off || protectedServersStored;
    state.mode = Mode::unavailable;
    return state;
}

void Client::serviceUnavailable(bool explain) {
    // Logged on the way into the unavailable mode only; otherwise each failed poll would add a
    // line.
    if (state_.mode != Mode::unavailable) log_.write(ApplicationLog::Level::error, "Service unavailable");
    setState(unavailableState(state_.protection, preferences_.protectedServers.has_value()));
    setConfirming(false);
    std::optional<std::string> why = explain && refusal_ ? refusal_() : std::nullopt;
    // Remembered so that take() can recognise this very text and clear it once the service
    // answers, without touching a problem that came from elsewhere.
    unavailableProblem_ = why ? *why : message(Failure::service);
    setProblem(unavailableProblem_);
}

void Client::exchange(Action action, std::optional<Preferences> next, std::function<void()> done) {
    // The revision is read at the moment of sending, so a command that waited for a read carries
    // what that read brought.
    Request request{action, state_.revision};
    QPointer<Client> self(this);
    link_.send(request, [self, action = std::move(action), next = std::move(next),
                         done = std::move(done)](std::optional<LinkReply> reply) {
        if (!self) return;
        // No reply at all means the service could not be reached. `next` is not saved, and `done`
        // still runs so that perform() can clear busy_.
        if (!reply) {
            self->serviceUnavailable();
            self->refreshRules();
            return done();
        }
        self->take(action, next, *reply, done);
    });
}

void Client::take(const Action& action, const std::optional<Preferences>& next, const LinkReply& reply,
                  std::function<void()> done) {
    const Response& response = reply.response;
    // Within one life of the service its revisions only grow, so a lower one over a new connection
    // comes from a restarted service that began them anew: it is taken as the first reply after the
    // service was away. A new connection to the same service (the last one was dropped after a
    // failed call) is nothing of the kind.
    if (replyConnection_ && *replyConnection_ != reply.connection && state_.mode != Mode::unavailable &&
        response.state.revision < state_.revision)
        serviceUnavailable(false);
    if (response.state.revision < state_.revision && state_.mode != Mode::unavailable) {
        refreshRules();
        return done();
    }
    replyConnection_ = reply.connection;

    // Copied before setState() below, because the log test compares the reply with what was held.
    const Snapshot held = state_;
    if (held.mode == Mode::unavailable && problem_ == unavailableProblem_) setProblem(std::nullopt);
    if (!response.error && problem_ == message(Failure::protection) && !response.state.protectionFailed &&
        holds<Action::Check>(action))
        setProblem(std::nullopt);

    // Logs the first reply, a change of mode or reason, and errors, so steady polling leaves the
    // log quiet.
    if (lastUpdate_.isNull() || response.state.mode != held.mode || response.state.reason != held.reason ||
        response.error) {
        std::string reason = response.error ? message(*response.error) : response.state.reason.value_or("-");
        log_.write(ApplicationLog::Level::notice, "Service: mode=" + std::string(rawValue(response.state.mode)) +
                                                      " gateway=" + flag(response.state.hasGateway) +
                                                      " work=" + std::string(rawValue(response.state.work)) +
                                                      " reason=" + reason);
    }
    // Comes before the error branch: a refused command still carries the current state, and the
    // test for rejectedProtection_ compares the mode asked for with the one now in force.
    setState(response.state);
    setLastUpdate(QDateTime::currentDateTime());

    if (response.error) {
        if (auto protect = std::get_if<Action::Protect>(&action.value);
            protect && protect->policy && protect->policy->mode != state_.protection && !state_.protectionFailed)
            setRejectedProtection(protect->policy->mode);
        setProblem(*response.error);
        refreshRules();
        return done();
    }

    if (next && *next != preferences_) {
        if (save(*next)) {
            setPreferences(*next);
        } else if (holds<Action::StopAndDisarm>(action)) {
            setProblem(Failure::keychain);
            refreshRules();
            return done();
        } else {
            return rollBack(action, *next, std::move(done));
        }
    }
    if (holds<Action::Stop>(action) || holds<Action::StopAndDisarm>(action)) setPage(Page::main);
    refreshRules();
    done();
}

// Chooses the undo in order, each step only if the one before gave nothing. With protection on
// after a Protect, the saved plan is protected again in the current mode. Otherwise, if local
// networks and traffic rules are unchanged, as when only the server differs, the service is
// stopped. If either differs, the saved plan is applied, and without one the service is stopped
// after all.
void Client::rollBack(const Action& action, const Preferences& next, std::function<void()> done) {
    // The service runs what `next` describes, but the saved preferences are still the old ones:
    // ask the service to go back to them.
    const Preferences& saved = preferences_;
    std::optional<Action> back;
    if (holds<Action::Protect>(action) && state_.protection != ProtectionMode::off) {
        if (auto savedPlan = plan(saved)) {
            try {
                back = Action{Action::Protect{Protection(state_.protection, *savedPlan)}};
            } catch (...) {
            }
        }
    }
    if (!back && next.localNetworks == saved.localNetworks && next.trafficRules == saved.trafficRules)
        back = Action{Action::Stop{}};
    if (!back)
        if (auto savedPlan = plan(saved)) back = Action{Action::Apply{*savedPlan}};
    if (!back) back = Action{Action::Stop{}};

    QPointer<Client> self(this);
    link_.send(Request{*back, state_.revision}, [self, done = std::move(done)](std::optional<LinkReply> reply) {
        if (!self) return;
        if (!reply) {
            self->serviceUnavailable();
        } else {
            // This reply does not go through take(), so its connection is recorded here; otherwise
            // a later, lower revision would be judged against an outdated connection. The keychain
            // problem is set last because the failed save is what the user has to learn of.
            self->replyConnection_ = reply->connection;
            self->setState(reply->response.state);
            self->setProblem(Failure::keychain);
        }
        self->refreshRules();
        done();
    });
}

void Client::refreshRules() { rules_->refresh(); }

}  // namespace velmor
