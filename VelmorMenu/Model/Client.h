#pragma once

// The application's model: everything the panel shows, and the one road of every command to the
// service. It lives on the main thread; every field the panel reads is a property with a change
// signal, and work that waits (the service, the subscription download) ends back on this thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDateTime>
#include <QObject>
#include <QSettings>
#include <QStringList>
#include <QThreadPool>
#include <QTimer>

#include "Model/ApplicationLog.h"
#include "Model/BootClock.h"
#include "Model/Clipboard.h"
#include "Model/Preferences.h"
#include "Model/PreferencesStore.h"
#include "Model/RuleNotice.h"
#include "Model/ServiceLink.h"
#include "Model/StatusTexts.h"
#include "Protection/ProtectionMode.h"
#include "Records/Action.h"
#include "Records/Endpoint.h"
#include "Records/Plan.h"
#include "Records/Snapshot.h"

namespace velmor {

class RuleServer;
class RuleShelf;
class RuleUpdateFlow;

class Client : public QObject {
    Q_OBJECT
    Q_PROPERTY(velmor::Preferences preferences READ preferences NOTIFY preferencesChanged)
    Q_PROPERTY(std::vector<velmor::Endpoint> servers READ servers NOTIFY serversChanged)
    Q_PROPERTY(velmor::Snapshot state READ state NOTIFY stateChanged)
    Q_PROPERTY(std::optional<velmor::Client::Activity> busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(std::optional<std::string> problem READ problem NOTIFY problemChanged)
    Q_PROPERTY(QDateTime lastUpdate READ lastUpdate NOTIFY lastUpdateChanged)
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
    Q_PROPERTY(velmor::Client::Page page READ page WRITE setPage NOTIFY pageChanged)
    Q_PROPERTY(bool confirming READ confirming WRITE setConfirming NOTIFY confirmingChanged)
    Q_PROPERTY(bool confirmDisable READ confirmDisable WRITE setConfirmDisable NOTIFY confirmDisableChanged)
    Q_PROPERTY(std::optional<velmor::ProtectionMode> rejectedProtection READ rejectedProtection
                   NOTIFY rejectedProtectionChanged)
    Q_PROPERTY(bool words READ words NOTIFY wordsChanged)
    Q_PROPERTY(QString copied READ copied WRITE setCopied NOTIFY copiedChanged)
    Q_PROPERTY(velmor::RuleNotice ruleNotice READ ruleNotice NOTIFY ruleNoticeChanged)

public:
    enum class Page { main, routes, settings, rules, networks, protection };
    Q_ENUM(Page)

    // The command in flight, as the status strip shows it.
    struct Activity {
        std::string title;
        std::string target;
        std::optional<ProtectionMode> protection;  // set for kill-switch changes
        friend bool operator==(const Activity&, const Activity&) = default;
    };

    // Downloads a subscription's servers (link, device id); runs off the main thread; throws.
    using SubscriptionLoader = std::function<std::vector<Endpoint>(const std::string&, const std::string&)>;

    // The download of the application: Subscription::load over HTTPS.
    static std::vector<Endpoint> downloadSubscription(const std::string& link, const std::string& hardware);

    // What the client works through. All of it outlives the client.
    struct Services {
        ServiceLink& link;
        PreferencesStore& store;
        ApplicationLog& log;
        QSettings& defaults;  // the user defaults ("words")
        SubscriptionLoader loadSubscription = downloadSubscription;
        Clipboard* clipboard = nullptr;            // none: the clipboard reads as empty
        std::shared_ptr<RuleServer> rules = {};    // none: the rules server through the tunnel
        std::shared_ptr<RuleShelf> ruleStore = {};  // none: the rule store of the platform table
        // Why the service would turn this application away, asked when it cannot be reached;
        // none (or no answer): the service's own unavailable message.
        std::function<std::optional<std::string>()> refusal = {};
    };

    struct Options {
        std::chrono::milliseconds pollInterval{4000};
        QStringList arguments;  // the launch arguments
        // The rule checks' clock; none: the boot clock, which counts through a suspend.
        std::function<BootClock::time_point()> clock;
    };

    Client(Services services, Options options, QObject* parent = nullptr);
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const Preferences& preferences() const { return preferences_; }
    const std::vector<Endpoint>& servers() const { return servers_; }
    const Snapshot& state() const { return state_; }
    const std::optional<Activity>& busy() const { return busy_; }
    const std::optional<std::string>& problem() const { return problem_; }
    QDateTime lastUpdate() const { return lastUpdate_; }  // null until a reply was taken
    bool ready() const { return ready_; }
    Page page() const { return page_; }
    void setPage(Page page);
    bool confirming() const { return confirming_; }
    void setConfirming(bool confirming);
    bool confirmDisable() const { return confirmDisable_; }
    void setConfirmDisable(bool confirmDisable);
    const std::optional<ProtectionMode>& rejectedProtection() const { return rejectedProtection_; }
    bool words() const { return words_; }
    QString copied() const { return copied_; }
    void setCopied(const QString& copied);
    // The text the panel shows as the problem; the editors report a refused list through it.
    void setProblem(std::optional<std::string> value);
    void setProblem(Failure failure);

    // The page the rules editor returns to.
    Page rulesParent = Page::settings;
    // Launched with both "--connect" and "--update-rules": the first rule check downloads.
    bool downloadOnConnect = false;

    // A tunnel is up: the mode is vpn or proxy.
    bool active() const;
    // The entry of servers whose id is the selected one.
    std::optional<Endpoint> selected() const;

    // Reads the preferences and the service, loads the subscription when it may, logs the launch,
    // connects when asked and a server is chosen, and starts the poller. `done` runs when these
    // steps are over; a second call does nothing.
    void start(bool connectOnLaunch, std::function<void()> done = {});
    // One state read, unless a command or a read is in flight (then `done` runs at once).
    void synchronize(std::function<void()> done = {});
    // The one gate of the commands: drops the command while another is in flight, waits for a read
    // in flight, sends the action and saves `next` once the service has accepted it. Returns at
    // once.
    void perform(Action action, Activity activity, std::optional<Preferences> next);

    // The main button: connects the selected server, or asks how to disconnect a running one.
    void power();
    // Downloads the subscription and takes its servers, unless a tunnel runs or protection is on.
    void load(const std::string& link, std::function<void()> done = {});
    // Selects a server.
    void choose(const Endpoint& endpoint);
    // Applies a changed copy of the preferences: through the service while connected or armed,
    // else only saved. With no activity given, one is derived from what changes.
    void update(Preferences next, std::optional<Activity> activity = std::nullopt);
    // Changes the kill-switch mode.
    void setProtection(ProtectionMode mode);
    // The answer to the disconnect question: with or without turning the kill switch off.
    void stop(bool disarm);
    // Checks again, or loads the subscription when there are no servers yet.
    void retry();
    // Loads the stored subscription again.
    void retrySubscription();
    // Takes an https link from the clipboard and loads it.
    void paste();
    // Switches the elapsed time between digits and words, and remembers the choice.
    void toggleTime();
    // Checks the rules server now; with `download`, fetches the release the notice offers.
    void requestRules(bool download);
    const RuleNotice& ruleNotice() const;

    // What the panel shows of the state.
    bool checkingConnection() const;
    std::string protectionTitle() const;
    status::Line connection() const;
    std::string personal() const;
    std::string work() const;
    std::string dns() const;

    // The service's state as the application holds it when the service cannot be reached.
    static Snapshot unavailableState(ProtectionMode protection, bool protectedServersStored);

signals:
    void preferencesChanged();
    void serversChanged();
    void stateChanged();
    void busyChanged();
    void problemChanged();
    void lastUpdateChanged();
    void readyChanged();
    void pageChanged();
    void confirmingChanged();
    void confirmDisableChanged();
    void rejectedProtectionChanged();
    void wordsChanged();
    void copiedChanged();
    void ruleNoticeChanged();

private:
    void setPreferences(Preferences value);
    void setServers(std::vector<Endpoint> value);
    void setState(Snapshot value);
    void setBusy(std::optional<Activity> value);
    void setLastUpdate(QDateTime value);
    void setRejectedProtection(std::optional<ProtectionMode> value);

    void finishStart(bool connectOnLaunch, std::function<void()> done);
    void schedulePoll();
    void poll();
    void read(std::function<void()> done);
    // Before every save, while no read of the store has succeeded: reads it again. True when it now
    // gives a stored value, which replaces the defaults the command was built on (a command is then
    // dropped; a subscription load goes on with it).
    bool retryPreferencesRead();
    bool save(const Preferences& next);
    std::optional<Plan> plan(const Preferences& preferences) const;

    // The one road of a request to the service and of its reply into the state.
    void exchange(Action action, std::optional<Preferences> next, std::function<void()> done);
    void take(const Action& action, const std::optional<Preferences>& next, const LinkReply& reply,
              std::function<void()> done);
    void rollBack(const Action& action, const Preferences& next, std::function<void()> done);
    // `explain`: ask why the service refuses (none when the reply at hand clears the text anyway).
    void serviceUnavailable(bool explain = true);
    // The rule update flow re-evaluates itself here after every exchange and subscription load.
    void refreshRules();

    ServiceLink& link_;
    PreferencesStore& store_;
    ApplicationLog& log_;
    QSettings& defaults_;
    SubscriptionLoader loadSubscription_;
    std::function<std::optional<std::string>()> refusal_;
    Options options_;

    Preferences preferences_;
    std::vector<Endpoint> servers_;
    Snapshot state_;
    std::optional<Activity> busy_;
    std::optional<std::string> problem_;
    std::string unavailableProblem_;  // what the last unavailable state showed
    QDateTime lastUpdate_;
    bool ready_ = false;
    Page page_ = Page::main;
    bool confirming_ = false;
    bool confirmDisable_ = false;
    std::optional<ProtectionMode> rejectedProtection_;
    bool words_ = false;
    QString copied_;

    QTimer poller_;
    bool pollerStarted_ = false;
    // The state read in flight, and the commands that wait for it.
    bool currentRead_ = false;
    std::vector<std::function<void()>> readWaiters_;
    // The connection the last taken reply came over.
    std::optional<std::uint64_t> replyConnection_;
    // Subscription downloads.
    QThreadPool workers_;
    Clipboard* clipboard_;
    // Last, so that it ends first: its checks read the fields above.
    std::unique_ptr<RuleUpdateFlow> rules_;
};

}  // namespace velmor
