#pragma once

// The application's one connection to the service: the control socket of the platform table,
// opened on first use and kept while calls succeed. Each call is one framed request with its own
// call id; calls may overlap on the connection. The service is trusted only when its socket lies in
// a folder that only root can write and the process listening on it runs as root.
//
// The limit of a call counts from when it is scheduled and covers the connect as well: a service
// that never takes the connection fails the call like one that never answers. No lock is held
// while connecting.
//
// Every problem after the call went out (no answer within the limit, an empty or undecodable
// answer, the connection breaking) ends the connection, so every other call pending on it fails
// as well, and the next send opens a new one. Nothing is retried here.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QThreadPool>

#include "Model/ServiceLink.h"

namespace velmor {

class Link final : public QObject, public ServiceLink {
    Q_OBJECT

public:
    struct Options {
        // How long one call may wait for its answer, counted from when it is scheduled.
        std::chrono::milliseconds limit{25'000};
        // Tests: runs on the link's own thread just before a failed call lets go of its connection.
        std::function<void()> beforeDropping;
    };

    // Made on the main thread; answers are delivered on it.
    explicit Link(Options options, QObject* parent = nullptr);
    Link() : Link(Options{}) {}
    ~Link() override;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    void send(const Request& request, std::function<void(std::optional<LinkReply>)> done) override;

    // Connections opened so far (each one a new session with the service).
    std::uint64_t opened() const;
    // Whether a connection is held for the next send.
    bool connected() const;

private:
    class Connection;

    // The held connection, or a new one connected by `deadline`; throws Failure::service.
    std::shared_ptr<Connection> open(std::chrono::steady_clock::time_point deadline);
    // The held connection, or none; throws Failure::service once the link is closing.
    std::shared_ptr<Connection> heldConnection();
    // Forgets `connection` when it is still the one held: a late failure of an older connection
    // must not drop a newer, healthy one.
    void drop(const Connection* connection);
    void deliver(std::function<void(std::optional<LinkReply>)> done, std::optional<LinkReply> reply);
    void call(const Request& request, std::chrono::steady_clock::time_point deadline,
              std::function<void(std::optional<LinkReply>)> done);

    Options options_;
    const std::string socket_;
    // Held only around the fields below, never while connecting or waiting.
    mutable std::mutex mutex_;
    // Held by the one call that is connecting.
    std::timed_mutex opening_;
    bool closing_ = false;
    std::shared_ptr<Connection> connection_;
    // Every connection opened, until its threads are done.
    std::vector<std::shared_ptr<Connection>> connections_;
    std::uint64_t opened_ = 0;
    // Encoding and writing a request, off the main thread.
    QThreadPool writers_;
};

}  // namespace velmor
