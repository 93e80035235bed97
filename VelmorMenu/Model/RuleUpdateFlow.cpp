/*
 * Runs one rule check at a time as a chain of steps: blocking server calls run on the thread pool,
 * and their results are posted back to the flow's own thread, where the next step decides how to
 * go on. A shared task travels with the chain and remembers the revision and rules port it began
 * under, so a result that outlives its tunnel is dropped. The normal path goes from the descriptor
 * to the archive to staging by the service, with one common exit for errors. Each step builds a
 * new notice and publishes it, and the task holds its slot until the chain ends or a refresh
 * cancels it.
 */
#include "Model/RuleUpdateFlow.h"

#include <QPointer>

#include "Model/Client.h"
#include "Records/Action.h"
#include "Records/Request.h"
#include "Rules/RuleStore.h"
#include "Support/Failure.h"

namespace velmor {

namespace {

using Phase = RuleNotice::Phase;
using Kind = RuleDownload::Error::Kind;

class DownloadingServer final : public RuleServer {
public:
    RuleDownload::Descriptor descriptor(int port, std::stop_token stop) override {
        return RuleDownload::descriptor(port, std::move(stop));
    }
    std::string archive(const RuleRelease& release, int port, const std::function<void(int)>& progress,
                        std::stop_token stop) override {
        return RuleDownload::archive(release, port, progress, std::move(stop));
    }
    bool configured() const override { return RuleDownload::configured(); }
};

class StoreShelf final : public RuleShelf {
public:
    std::optional<RuleRelease> current() const override { return RuleStore::shared().current(); }
    std::optional<RuleRelease> pending() const override { return RuleStore::shared().pending(); }
    bool activeFolderExists() const override {
        // The error_code overload reports a missing or unreadable folder as false instead of
        // throwing into the notice code.
        std::error_code error;
        return std::filesystem::is_directory(RuleStore::shared().activeFolder(), error);
    }
};

Action::Bytes bytes(const std::string& text) { return Action::Bytes(text.begin(), text.end()); }

// Refuses a port outside 1 to 65535 before narrowing, so 65536 becomes an error and not a wrapped
// int. It is called inside the workers' try blocks, so the throw ends as a failed notice.
int checkedPort(std::int64_t port) {
    if (port < 1 || port > 65535) throw RuleDownload::Error(Kind::local);
    return static_cast<int>(port);
}

}  // namespace

std::shared_ptr<RuleServer> RuleServer::download() { return std::make_shared<DownloadingServer>(); }
std::shared_ptr<RuleShelf> RuleShelf::store() { return std::make_shared<StoreShelf>(); }

// request() fills the plain fields before the first worker starts and nothing writes them later,
// so workers may read them without a lock. Cancelling goes through the stop source, which is made
// for use across threads.
struct RuleUpdateFlow::Task {
    std::stop_source stop;  // asked by the refresh that ends this check
    std::int64_t port = 0;
    std::uint64_t revision = 0;
    bool automatic = false;                  // download a newer release unasked
    std::optional<std::int64_t> requested;   // the serial the user asked for
};

// A null server, shelf or clock selects the real one.
RuleUpdateFlow::RuleUpdateFlow(Client& client, ServiceLink& link, std::shared_ptr<RuleServer> server,
                               std::shared_ptr<RuleShelf> shelf, Clock clock, QObject* parent)
    : QObject(parent),
      client_(client),
      link_(link),
      server_(server ? std::move(server) : RuleServer::download()),
      shelf_(shelf ? std::move(shelf) : RuleShelf::store()),
      clock_(clock ? std::move(clock) : Clock(BootClock::now)) {}

// Workers hold a raw this, so the destructor must wait for them. The stop request comes first to
// keep that wait short; a check cancelled by an earlier refresh was already told to stop.
RuleUpdateFlow::~RuleUpdateFlow() {
    if (task_) task_->stop.request_stop();
    workers_.waitForDone();
}

// Gives a port only when the running tunnel belongs to the server now selected. A state that names
// another server yields nothing, even if it reports a port.
std::optional<std::int64_t> RuleUpdateFlow::activeRulesPort() const {
    const Snapshot& state = client_.state();
    if (!client_.active() || !state.serverID) return std::nullopt;
    auto chosen = client_.selected();
    if (!chosen || chosen->id() != *state.serverID) return std::nullopt;
    return state.rulesPort;
}

// Starts from a blank notice, so reason and percent never carry over from the previous phase. The
// label of the rules in use is read from the shelf each time: serial 42 gives "№42".
RuleNotice RuleUpdateFlow::notice(Phase phase, const std::optional<RuleRelease>& item) const {
    RuleNotice n;
    if (auto current = shelf_->current())
        n.active = "№" + std::to_string(current->serial);
    else if (shelf_->activeFolderExists())
        n.active = "от 17.12";
    if (item) {
        n.available = item->serial;
        n.megabytes = RuleNotice::megabytesText(item->size);
    }
    n.phase = phase;
    return n;
}

// An equal notice raises no signal. The new one is stored before the signal, so slots that call
// notice() see it.
void RuleUpdateFlow::publish(RuleNotice notice) {
    if (notice == notice_) return;
    notice_ = std::move(notice);
    emit noticeChanged();
}

void RuleUpdateFlow::refresh() {
    const Snapshot& state = client_.state();
    const auto port = activeRulesPort();
    // True on the first call too, because session_ is still empty then.
    const bool reset = !(session_ && *session_ == state.revision && port_ == port);
    if (reset) {
        // The cancelled worker may still be running. Its late results see the stop request and
        // leave the new check alone.
        if (task_) task_->stop.request_stop();
        task_.reset();
        session_ = state.revision;
        port_ = port;
        // Without a last check the wait below is skipped, so the new session is checked at once.
        lastCheck_.reset();
    }
    if (task_) return;

    // A build that names no rules service has nothing to check: what it ships is current.
    if (!server_->configured()) return publish(notice(Phase::current, std::nullopt));

    if (!port) {
        const bool up = client_.active();
        Phase phase = up ? Phase::failed : state.mode == Mode::gateway ? Phase::gateway : Phase::offline;
        if (up) client_.downloadOnConnect = false;
        // Within one session the same phase is left as it is, which spares a reading of the store
        // on each refresh.
        if (notice_.phase == phase && !reset) return;
        RuleNotice n = notice(phase, std::nullopt);
        if (up) n.reason = "Туннель ещё не готов";
        publish(std::move(n));
        return;
    }

    const auto wait = notice_.phase == Phase::failed || notice_.phase == Phase::unavailable ? recheckAfterFailure : recheck;
    if (!lastCheck_ || clock_() - *lastCheck_ >= wait) request(false);
}

void RuleUpdateFlow::request(bool download) {
    if (task_ || !client_.active() || !server_->configured()) return;
    const auto port = activeRulesPort();
    if (!port) {
        // The read ends in a refresh, which tells why there is nothing to check.
        QPointer<Client> client(&client_);
        // Queued, so the read begins after this call has returned, and the guarded pointer makes
        // it do nothing if the client is gone by then.
        QMetaObject::invokeMethod(
            &client_, [client] { if (client) client->synchronize(); }, Qt::QueuedConnection);
        return;
    }
    auto task = std::make_shared<Task>();
    task->port = *port;
    task->revision = client_.state().revision;
    // Must be read before the checking notice is published, since that one replaces the serial on
    // offer.
    task->requested = download ? notice_.available : std::nullopt;
    // The launch flag is spent by the first check that starts, even if that check finds nothing
    // newer.
    task->automatic = client_.downloadOnConnect;
    client_.downloadOnConnect = false;
    lastCheck_ = clock_();
    RuleNotice checking = notice(Phase::checking, std::nullopt);
    checking.available = task->requested;
    publish(std::move(checking));
    task_ = task;

    workers_.start([this, task, server = server_] {
        try {
            // Held by pointer so that the queued lambda, whose captures are const, can still move
            // the descriptor out.
            auto descriptor = std::make_shared<RuleDownload::Descriptor>(
                server->descriptor(checkedPort(task->port), task->stop.get_token()));
            QMetaObject::invokeMethod(
                this, [this, task, descriptor] { described(task, std::move(*descriptor)); }, Qt::QueuedConnection);
        } catch (...) {
            QMetaObject::invokeMethod(
                this, [this, task, error = std::current_exception()] { failed(task, error); }, Qt::QueuedConnection);
        }
    });
}

// A missing port counts as a changed one. Ending the task here frees the slot for the next
// refresh.
bool RuleUpdateFlow::fresh(const std::shared_ptr<Task>& task) {
    if (task->stop.stop_requested()) return false;
    if (client_.state().revision != task->revision || activeRulesPort() != task->port) {
        finish(task);
        return false;
    }
    return true;
}

void RuleUpdateFlow::finish(const std::shared_ptr<Task>& task) {
    // A late task must not clear the slot of its successor.
    if (task_ == task) task_.reset();
}

void RuleUpdateFlow::described(const std::shared_ptr<Task>& task, RuleDownload::Descriptor descriptor) {
    if (!fresh(task)) return;
    const RuleRelease& release = descriptor.release;
    // A staged release outranks the active one as the base: with 40 active and 42 staged, an offer
    // of 41 is a version error.
    auto known = shelf_->pending();
    if (!known) known = shelf_->current();

    if (!known || known->serial < release.serial) {
        // The requested serial must match exactly. If 42 was asked for and the server now offers
        // 43, then 43 is only offered.
        if (!task->automatic && !(task->requested && *task->requested == release.serial)) {
            publish(notice(Phase::idle, release));
            return finish(task);
        }
        // release refers into descriptor, so it is used here before the descriptor is moved away.
        publish(notice(Phase::downloading, release));
        auto shared = std::make_shared<RuleDownload::Descriptor>(std::move(descriptor));
        workers_.start([this, task, shared, server = server_] {
            try {
                auto progress = [this, task](int percent) {
                    QMetaObject::invokeMethod(
                        this, [this, task, percent] { progressed(task, percent); }, Qt::QueuedConnection);
                };
                auto archive = std::make_shared<std::string>(
                    server->archive(shared->release, checkedPort(task->port), progress, task->stop.get_token()));
                QMetaObject::invokeMethod(
                    this, [this, task, shared, archive] { downloaded(task, *shared, std::move(*archive)); },
                    Qt::QueuedConnection);
            } catch (...) {
                QMetaObject::invokeMethod(
                    this, [this, task, error = std::current_exception()] { failed(task, error); },
                    Qt::QueuedConnection);
            }
        });
        return;
    }
    if (*known == release) {
        publish(notice(shelf_->pending() ? Phase::prepared : Phase::current, release));
        return finish(task);
    }
    // An older serial, or the same serial with other contents.
    failed(task, std::make_exception_ptr(RuleDownload::Error(Kind::version)));
}

void RuleUpdateFlow::progressed(const std::shared_ptr<Task>& task, int percent) {
    // Checked here without fresh(), so a progress report never ends the task.
    if (task_ != task || task->stop.stop_requested()) return;
    if (client_.state().revision != task->revision || activeRulesPort() != task->port) return;
    // Reports of 10, 5, 30 show as 10, 30, and one that arrives after verifying has begun is
    // ignored.
    if (notice_.phase != Phase::downloading || percent <= notice_.percent) return;
    RuleNotice n = notice_;
    n.percent = percent;
    publish(std::move(n));
}

void RuleUpdateFlow::downloaded(const std::shared_ptr<Task>& task, RuleDownload::Descriptor descriptor,
                                std::string archive) {
    if (!fresh(task)) return;
    publish(notice(Phase::verifying, descriptor.release));
    // Straight to the service, beside the command gate; the reply's state is not taken.
    Request request{Action{Action::StageRules{bytes(descriptor.bytes), bytes(archive)}}, task->revision};
    // The reply may come after the flow is destroyed, as the destructor waits only for the pool.
    QPointer<RuleUpdateFlow> self(this);
    link_.send(request, [self, task, release = descriptor.release](std::optional<LinkReply> reply) {
        if (self) self->staged(task, release, reply);
    });
}

void RuleUpdateFlow::staged(const std::shared_ptr<Task>& task, const RuleRelease& release,
                            const std::optional<LinkReply>& reply) {
    if (!reply) return failed(task, std::make_exception_ptr(Failure::service));
    if (!fresh(task)) return;
    // A reply without an error is not enough: the revision must be unchanged and the store itself
    // must show this release as pending.
    if (!reply->response.error && reply->response.state.revision == task->revision && shelf_->pending() == release) {
        publish(notice(Phase::prepared, release));
        return finish(task);
    }
    failed(task, std::make_exception_ptr(RuleDownload::Error(Kind::save)));
}

void RuleUpdateFlow::failed(const std::shared_ptr<Task>& task, std::exception_ptr error) {
    if (task->stop.stop_requested()) return;
    if (!fresh(task)) return;
    std::optional<RuleDownload::Error> cause;
    try {
        std::rethrow_exception(error);
    } catch (const RuleDownload::Error& e) {
        cause = e;
    } catch (...) {
        // Other exceptions carry no text for the user, so the phase decides: a lost reply while
        // verifying reads as a failure to save.
        cause = RuleDownload::Error(notice_.phase == Phase::verifying ? Kind::save : Kind::local);
    }
    RuleNotice n = notice(cause->denied() ? Phase::unavailable : Phase::failed, std::nullopt);
    n.reason = cause->message();
    // Keeps the serial the user asked for, so asking again after a failure retries the same one.
    n.available = task->requested;
    publish(std::move(n));
    finish(task);
}

}  // namespace velmor
