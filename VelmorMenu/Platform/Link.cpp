/*
 * Sends framed requests over a local socket and brings each answer back to the thread the link
 * lives on. A send goes to the writer pool, where call() encodes it, takes or opens a connection,
 * registers the call and only then writes the frame. The connection's reader matches answers to
 * calls by id, while its watchdog ends the connection once the nearest deadline passes. Whoever
 * takes a call out of pending_ under the connection's mutex completes it, so its callback is
 * queued once. The link's mutex may be held while a connection's is taken, not the other way
 * round.
 */
#include "Platform/Link.h"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <thread>

#include "LinuxPlatform/Peers/ControlFrame.h"
#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Platform/PeerCheck.h"
#include "Support/Failure.h"

namespace velmor {

using Clock = std::chrono::steady_clock;
using Done = std::function<void(std::optional<LinkReply>)>;

// One connected socket with its pending calls, a reader that hands each answer to its call, and a
// watchdog that ends the connection when a call's time is up.
class Link::Connection {
public:
    Connection(Link& link, ControlSocket socket, std::uint64_t serial)
        : serial(serial), link_(link), socket_(std::move(socket)) {
        reader_ = std::thread([this] { readAnswers(); });
        watchdog_ = std::thread([this] { watchDeadlines(); });
    }

    // Joins both threads, so the last reference must not be released on either of them. Ending the
    // connection first lets them leave their loops: dead_ stops the watchdog, and the shutdown is
    // there to end a blocked read.
    ~Connection() {
        invalidate();
        reader_.join();
        watchdog_.join();
    }

    const std::uint64_t serial;

    // Registers a call; false when the connection has already ended (the call then fails).
    bool add(std::uint64_t& call, Clock::time_point deadline, Done done) {
        // The check and the insertion share one lock with invalidate(): a call is either refused
        // here or in the map when invalidate() empties it, so none is left waiting on a dead
        // connection.
        std::lock_guard lock(mutex_);
        if (dead_) return false;
        call = nextCall_++;
        pending_.emplace(call, Pending{deadline, std::move(done)});
        changed_.notify_all();
        return true;
    }

    bool write(const ControlFrame& frame, Clock::time_point deadline) {
        {
            // Nothing is written before the service's greeting: it refuses bytes that came first.
            std::unique_lock lock(mutex_);
            changed_.wait_until(lock, deadline, [this] { return greeted_ || dead_; });
            if (!greeted_ || dead_) return false;
        }
        std::lock_guard lock(writeMutex_);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The wait for the greeting may have used up the time, so the rest is raised to 1 ms: when
        // 3 ms overdue, max(-3, 1) passes 1.
        return controlframe::write(socket_.fd(), frame, std::max(left, std::chrono::milliseconds(1)));
    }

    // Ends the connection: every pending call fails, and the link forgets the connection.
    void invalidate() {
        // The calls are swapped out under the lock but failed after its release, because fail()
        // takes the link's mutex.
        std::map<std::uint64_t, Pending> failed;
        {
            std::lock_guard lock(mutex_);
            if (dead_) return;
            dead_ = true;
            failed.swap(pending_);
            changed_.notify_all();
        }
        socket_.shutdown();
        // With nothing pending this loop does nothing, and the link goes on holding the dead
        // connection until add() refuses the next call.
        for (auto& [call, pending] : failed) fail(std::move(pending.done));
    }

    bool finished() const { return readerDone_ && watchdogDone_; }

private:
    struct Pending {
        Clock::time_point deadline;
        Done done;
    };

    // The connection is let go before the answer is queued, so a callback that sends again opens a
    // new connection instead of reusing this one.
    void fail(Done done) {
        if (link_.options_.beforeDropping) link_.options_.beforeDropping();
        link_.drop(this);
        link_.deliver(std::move(done), std::nullopt);
    }

    void readAnswers() {
        for (;;) {
            auto result = controlframe::read(socket_.fd(), controlframe::maxAnswer);
            if (result.outcome != controlframe::Outcome::frame) break;
            Done done;
            {
                std::lock_guard lock(mutex_);
                if (!greeted_) {
                    if (result.frame.call != controlframe::greetingCall || !result.frame.payload.empty()) break;
                    greeted_ = true;
                    changed_.notify_all();
                    continue;
                }
                auto found = pending_.find(result.frame.call);
                if (found == pending_.end()) continue;  // no call of ours waits for it
                done = std::move(found->second.done);
                // Once erased, the call is out of invalidate()'s reach, so an undecodable answer
                // has to fail it separately below.
                pending_.erase(found);
            }
            // An empty answer is the service's refusal.
            auto response = Response::decode(result.frame.payload);
            if (response) {
                link_.deliver(std::move(done), LinkReply{std::move(*response), serial});
                continue;
            }
            fail(std::move(done));
            break;
        }
        invalidate();
        readerDone_ = true;
    }

    void watchDeadlines() {
        std::unique_lock lock(mutex_);
        while (!dead_) {
            if (pending_.empty()) {
                changed_.wait(lock);
                continue;
            }
            // Worked out anew on every wake-up. An answer does not wake the watchdog: with a 400
            // ms limit and an answer at 150 ms it still wakes at 400 ms, finds the map empty and
            // waits on.
            auto nearest = Clock::time_point::max();
            for (const auto& [call, pending] : pending_) nearest = std::min(nearest, pending.deadline);
            if (Clock::now() >= nearest) {
                lock.unlock();
                invalidate();
                lock.lock();
                break;
            }
            changed_.wait_until(lock, nearest);
        }
        watchdogDone_ = true;
    }

    Link& link_;
    ControlSocket socket_;
    std::mutex writeMutex_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, Pending> pending_;
    std::uint64_t nextCall_ = 1;
    bool greeted_ = false;
    bool dead_ = false;
    std::atomic<bool> readerDone_{false};
    std::atomic<bool> watchdogDone_{false};
    std::thread reader_;
    std::thread watchdog_;
};

Link::Link(Options options, QObject* parent)
    : QObject(parent), options_(options), socket_(platform().serviceSocket) {}

// Setting closing_ first keeps open() from adding connections. Ending the current ones wakes
// writers that wait for a greeting; one that is still connecting delays waitForDone() until its
// connect returns. The connections are released at the end of this body, so their threads are
// joined while the link's mutex still exists.
Link::~Link() {
    std::vector<std::shared_ptr<Connection>> all;
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        connection_.reset();
        all = connections_;
    }
    for (auto& connection : all) connection->invalidate();
    writers_.waitForDone();
    {
        std::lock_guard lock(mutex_);
        all = std::move(connections_);
        connections_.clear();
    }
    for (auto& connection : all) connection->invalidate();
    // Answers still queued for this object are dropped with it.
}

std::uint64_t Link::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

bool Link::connected() const {
    std::lock_guard lock(mutex_);
    return connection_ != nullptr;
}

void Link::send(const Request& request, Done done) {
    auto deadline = Clock::now() + options_.limit;
    writers_.start([this, request, deadline, done = std::move(done)]() mutable {
        call(request, deadline, std::move(done));
    });
}

void Link::call(const Request& request, Clock::time_point deadline, Done done) {
    std::string payload;
    try {
        payload = request.encode();
    } catch (...) {
        return deliver(std::move(done), std::nullopt);
    }
    std::shared_ptr<Connection> connection;
    try {
        connection = open(deadline);
    } catch (...) {
        return deliver(std::move(done), std::nullopt);
    }
    std::uint64_t id = 0;
    // Registering comes before writing, or an answer could arrive for an id not yet in the map and
    // be skipped. done is copied because a refused call still needs it.
    if (!connection->add(id, deadline, done)) {
        // The connection ended since it was opened (the service went away): this call fails.
        drop(connection.get());
        return deliver(std::move(done), std::nullopt);
    }
    // The call is pending by now, so invalidate() fails it with the others; delivering here too
    // would answer it twice.
    if (!connection->write(ControlFrame{id, std::move(payload)}, deadline)) connection->invalidate();
}

std::shared_ptr<Link::Connection> Link::open(Clock::time_point deadline) {
    if (auto held = heldConnection()) return held;
    // One call connects at a time, so that overlapping calls share one new connection; the others
    // wait for it no longer than their own time.
    std::unique_lock opening(opening_, std::defer_lock);
    if (!opening.try_lock_until(deadline)) throw Failure::service;
    if (auto held = heldConnection()) return held;

    // Connecting waits (a service whose backlog is full) and so happens outside the field's lock,
    // within what is left of the call's time.
    if (!rootOnlyFolder(std::filesystem::path(socket_).parent_path().string())) throw Failure::service;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= std::chrono::milliseconds(0)) throw Failure::service;
    std::optional<ControlSocket> socket;
    try {
        socket.emplace(ControlSocket::connect(socket_, left));
    } catch (...) {
        throw Failure::service;
    }
    auto uid = peerUid(socket->fd());
    if (!uid || *uid != 0) throw Failure::service;

    // Closing may have begun during the connect. The count rises only after the folder and peer
    // checks, so refused attempts use up no serial.
    std::lock_guard lock(mutex_);
    if (closing_) throw Failure::service;
    connection_ = std::make_shared<Connection>(*this, std::move(*socket), ++opened_);
    connections_.push_back(connection_);
    return connection_;
}

std::shared_ptr<Link::Connection> Link::heldConnection() {
    std::lock_guard lock(mutex_);
    if (closing_) throw Failure::service;
    if (connection_) return connection_;
    // Erasing joins threads under the link's mutex. This cannot deadlock with drop(), because a
    // finished connection is already dead and its threads no longer call into the link.
    std::erase_if(connections_, [](const auto& connection) { return connection->finished(); });
    return nullptr;
}

void Link::drop(const Connection* connection) {
    std::lock_guard lock(mutex_);
    // The reset does not destroy the connection, which connections_ still refers to. That matters
    // because the caller may be one of its own threads, and a thread cannot join itself.
    if (connection_.get() == connection) connection_.reset();
}

void Link::deliver(Done done, std::optional<LinkReply> reply) {
    QMetaObject::invokeMethod(
        this, [done = std::move(done), reply = std::move(reply)] { done(reply); }, Qt::QueuedConnection);
}

}  // namespace velmor
