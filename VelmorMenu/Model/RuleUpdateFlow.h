#pragma once

// Keeps the signed rule releases current while the tunnel is up: asks the rules server through
// the tunnel's local proxy port whether a newer release exists, downloads it when asked (or once
// unasked after a launch with "--connect --update-rules"), and hands it to the service to stage.
// It tells the user where it stands only through its notice: it never touches the client's state,
// its command in flight or its problem text, and it logs nothing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <QObject>
#include <QThreadPool>

#include "Model/BootClock.h"
#include "Model/RuleNotice.h"
#include "Model/ServiceLink.h"
#include "Rules/RuleDownload.h"
#include "Rules/RuleRelease.h"

namespace velmor {

class Client;

// The rules server as the flow reaches it. Both calls block, run off the main thread, throw
// RuleDownload::Error (or RuleDownload::Cancelled once the token asks them to stop).
class RuleServer {
public:
    virtual ~RuleServer() = default;
    virtual RuleDownload::Descriptor descriptor(int port, std::stop_token stop) = 0;
    virtual std::string archive(const RuleRelease& release, int port, const std::function<void(int)>& progress,
                                std::stop_token stop) = 0;
    // Whether there is a rules service to ask; without one the built-in package stays current.
    virtual bool configured() const { return true; }

    // The real one, through the tunnel's SOCKS port.
    static std::shared_ptr<RuleServer> download();
};

// What the application reads of the service's rule store; read afresh on every call.
class RuleShelf {
public:
    virtual ~RuleShelf() = default;
    virtual std::optional<RuleRelease> current() const = 0;
    virtual std::optional<RuleRelease> pending() const = 0;
    // Whether the folder of the rules in use (the active release's, or the built-in one) exists.
    virtual bool activeFolderExists() const = 0;

    // The real one: the store of the platform table.
    static std::shared_ptr<RuleShelf> store();
};

class RuleUpdateFlow final : public QObject {
    Q_OBJECT

public:
    // The clock of the waits between checks; it counts through a suspend, so a day is a day.
    using Clock = std::function<BootClock::time_point()>;

    RuleUpdateFlow(Client& client, ServiceLink& link, std::shared_ptr<RuleServer> server,
                   std::shared_ptr<RuleShelf> shelf, Clock clock, QObject* parent = nullptr);
    ~RuleUpdateFlow() override;

    const RuleNotice& notice() const { return notice_; }

    // Re-evaluates after every exchange and subscription load: a new revision or rules port ends
    // the running check and starts a new one at once; otherwise checks again after a day, or
    // after 15 minutes when the last one failed.
    void refresh();
    // Checks now; with `download`, fetches the serial the notice offers if the server still
    // offers it as newer.
    void request(bool download);

    // The check between a reset and its end.
    struct Task;

    static constexpr std::chrono::seconds recheck{86'400};
    static constexpr std::chrono::seconds recheckAfterFailure{900};

signals:
    void noticeChanged();

private:
    std::optional<std::int64_t> activeRulesPort() const;
    RuleNotice notice(RuleNotice::Phase phase, const std::optional<RuleRelease>& item) const;
    void publish(RuleNotice notice);

    // Whether a result of `task` still counts; when not, the task is ended (unless it was
    // cancelled, which leaves the slot to the refresh that cancelled it).
    bool fresh(const std::shared_ptr<Task>& task);
    void finish(const std::shared_ptr<Task>& task);
    void described(const std::shared_ptr<Task>& task, RuleDownload::Descriptor descriptor);
    void downloaded(const std::shared_ptr<Task>& task, RuleDownload::Descriptor descriptor, std::string archive);
    void staged(const std::shared_ptr<Task>& task, const RuleRelease& release, const std::optional<LinkReply>& reply);
    void failed(const std::shared_ptr<Task>& task, std::exception_ptr error);
    void progressed(const std::shared_ptr<Task>& task, int percent);

    Client& client_;
    ServiceLink& link_;
    std::shared_ptr<RuleServer> server_;
    std::shared_ptr<RuleShelf> shelf_;
    Clock clock_;

    RuleNotice notice_;
    std::shared_ptr<Task> task_;                                     // the one running check
    std::optional<std::uint64_t> session_;                           // the revision at the last reset
    std::optional<std::int64_t> port_;                               // the rules port at the last reset
    std::optional<BootClock::time_point> lastCheck_;  // when the last check started
    // The downloads, off the main thread.
    QThreadPool workers_;
};

}  // namespace velmor
