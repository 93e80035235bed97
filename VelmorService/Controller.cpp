#include "Controller.h"

#include <utility>

#include "LinuxPlatform/Peers/ConsoleUser.h"
#include "LinuxPlatform/PlatformTable/Platform.h"

namespace velmor {

Controller::Controller(std::string requirement, std::shared_ptr<ProtectionEngine> engine, Session::Reader read,
                       std::shared_ptr<ChangeEpoch> epoch)
    : work_(asio::make_work_guard(queue_)),
      requirement_(std::move(requirement)),
      engine_(std::move(engine)),
      read_(std::move(read)),
      epoch_(epoch ? std::move(epoch) : std::make_shared<ChangeEpoch>()),
      timer_(queue_) {}

Controller::~Controller() {
    // Handlers use the session, the watch and the descriptors, so the thread must have ended
    // before those are released. Without a start() there is no thread to join.
    work_.reset();
    queue_.stop();
    if (thread_.joinable()) thread_.join();
    // The watch owns its descriptors.
    for (auto& descriptor : watched_) descriptor->release();
}

void Controller::start(std::function<void()> ready) {
    ready_ = std::move(ready);
    nextTick_ = std::chrono::steady_clock::now();
    timer_.expires_at(nextTick_);
    timer_.async_wait([this](const asio::error_code& error) {
        if (!error) tick();
    });
    try {
        store_ = std::make_unique<ChangeWatch>(platform().resolvConf, platform().resolvedRuntimeDir);
        for (int fd : store_->descriptors()) {
            watched_.push_back(std::make_unique<asio::posix::stream_descriptor>(queue_, fd));
            watch(*watched_.back());
        }
        // Drained before anything read earlier is reused, so a change the kernel reported while
        // a request ran (a router swapped during a gateway probe) is never missed.
        epoch_->follow([this] { return store_->drainAll(); });
    } catch (const std::exception&) {
        // No watch: the timer alone drives upkeep, and every upkeep reads everything.
        store_.reset();
    }
    thread_ = std::thread([this] { queue_.run(); });
}

void Controller::tick() {
    refresh();
    if (ready_) std::exchange(ready_, nullptr)();
    // A fixed rate; ticks missed while the queue was busy are not made up for.
    auto now = std::chrono::steady_clock::now();
    do nextTick_ += tickInterval;
    while (nextTick_ <= now);
    timer_.expires_at(nextTick_);
    timer_.async_wait([this](const asio::error_code& error) {
        if (!error) tick();
    });
}

void Controller::watch(asio::posix::stream_descriptor& descriptor) {
    descriptor.async_wait(asio::posix::stream_descriptor::wait_read, [this, &descriptor](const asio::error_code& error) {
        if (error) return;
        if (store_->drain(descriptor.native_handle())) {
            epoch_->changed();
            changed();
        }
        watch(descriptor);
    });
}

void Controller::changed() {
    if (refreshQueued_) return;
    refreshQueued_ = true;
    asio::post(queue_, [this] {
        // Cleared before the upkeep runs, so a notice handled after it queues a new one.
        refreshQueued_ = false;
        refresh();
    });
}

Session& Controller::session() {
    if (!session_) {
        session_ = std::make_unique<Session>(
            engine_, [this](bool running) { return reading(running); },
            [this](const Uplink& uplink, std::span<const std::uint8_t> key) {
                // The reading after a probe must be a new one: that is how a router that changed
                // meanwhile without a notice (another gateway at the same address) is seen.
                bool present = Gateway::probe(uplink, key);
                reading_.reset();
                return present;
            });
    }
    return *session_;
}

Network Controller::reading(bool running) {
    const auto epoch = epoch_->current();
    const bool standby = engine_->standbyRunning();
    if (reading_ && reading_->epoch == epoch && reading_->running == running && reading_->standby == standby)
        return reading_->network;
    auto network = read_(running);
    // Counted before the reading: a change while it ran makes the next one read again.
    reading_ = Reading{epoch, running, standby, network};
    return network;
}

void Controller::request(std::shared_ptr<ControlClient> connection, std::uint64_t call, Request request) {
    asio::post(queue_, [this, connection = std::move(connection), call, request = std::move(request)] {
        perform(connection, call, request);
    });
}

void Controller::perform(const std::shared_ptr<ControlClient>& connection, std::uint64_t call, const Request& request) {
    if ((client_ && client_ != connection) || connection->uid() != consoleUser()) {
        connection->answer(call, {});
        return;
    }
    client_ = connection;
    // Everything but a read may change what the upkeep verified: it starts afresh.
    if (!std::holds_alternative<Action::Read>(request.action.value)) epoch_->changed();
    auto response = session().perform(request);
    std::string bytes;
    try {
        bytes = response.encode();
    } catch (...) {
        bytes.clear();
    }
    connection->answer(call, std::move(bytes));
}

void Controller::invalidated(std::shared_ptr<ControlClient> connection) {
    asio::post(queue_, [this, connection = std::move(connection)] { drop(connection); });
}

void Controller::drop(const std::shared_ptr<ControlClient>& connection) {
    if (client_ != connection) return;
    epoch_->changed();
    session().perform(Request{Action{Action::Stop{}}, 0});
    client_.reset();
}

void Controller::refresh() {
    if (client_) {
        if (client_->uid() != consoleUser()) {
            // client_ stays set here; the connection's end comes back through invalidated(), and
            // drop() then stops the session and unbinds.
            client_->invalidate();
            return;
        }
        session().perform(Request{Action{Action::Read{}}, 0});
        return;
    }
    if (engine_->policy() || engine_->needsReview()) {
        session().perform(Request{Action{Action::Stop{}}, 0});
        return;
    }
    try {
        session().stop();
    } catch (...) {
        // The next tick tries again.
    }
}

}  // namespace velmor
