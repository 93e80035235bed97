#pragma once

// The service's controller: the one serial queue "Velmor.network" (an Asio io_context run by one
// thread) on which every piece of service state lives: the engine, the lazily made session, the
// bound client, the 5-second upkeep timer and the watch on the network, the resolver and the
// ruleset. Connections hand it their decoded requests and their end; it answers on the queue.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "ChangeEpoch.h"
#include "LinuxPlatform/SystemState/ChangeWatch.h"
#include "Records/Request.h"
#include "Session/ProtectionEngine.h"
#include "Session/Session.h"

namespace velmor {

// One accepted connection, as the controller sees it. Its calls may come from any thread.
class ControlClient {
public:
    virtual ~ControlClient() = default;
    // The effective uid the peer connected with.
    virtual std::uint32_t uid() const = 0;
    // Sends the answer of a call; empty bytes refuse it.
    virtual void answer(std::uint64_t call, std::string payload) = 0;
    // Ends the connection; the controller then hears of it through invalidated().
    virtual void invalidate() = 0;
};

class Controller {
public:
    static constexpr std::chrono::seconds tickInterval{5};

    // `epoch`, shared with the engine, counts the changes after which nothing read before is
    // reused; the controller makes it follow its change watch. None gives one of its own.
    Controller(std::string requirement, std::shared_ptr<ProtectionEngine> engine, Session::Reader read,
               std::shared_ptr<ChangeEpoch> epoch = {});
    ~Controller();
    Controller(const Controller&) = delete;
    Controller& operator=(const Controller&) = delete;

    // Starts the queue's thread, the timer (its first tick at once) and the change watch. `ready`
    // runs once on the queue, after the first upkeep (which enforces an armed record).
    void start(std::function<void()> ready = {});

    const std::string& requirement() const { return requirement_; }

    // From a connection's thread: a request that decoded. Performed in order on the queue.
    void request(std::shared_ptr<ControlClient> connection, std::uint64_t call, Request request);
    // From a connection's thread, once: the connection is gone.
    void invalidated(std::shared_ptr<ControlClient> connection);

private:
    void perform(const std::shared_ptr<ControlClient>& connection, std::uint64_t call, const Request& request);
    void drop(const std::shared_ptr<ControlClient>& connection);
    void refresh();
    void tick();
    void watch(asio::posix::stream_descriptor& descriptor);
    void changed();
    Session& session();
    // The network as the session reads it: taken again only after a change was counted.
    Network reading(bool running);

    asio::io_context queue_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    const std::string requirement_;
    const std::shared_ptr<ProtectionEngine> engine_;
    const Session::Reader read_;
    const std::shared_ptr<ChangeEpoch> epoch_;
    struct Reading {
        std::uint64_t epoch;
        bool running, standby;
        Network network;
    };
    std::optional<Reading> reading_;
    std::unique_ptr<Session> session_;
    std::shared_ptr<ControlClient> client_;
    asio::steady_timer timer_;
    std::chrono::steady_clock::time_point nextTick_;
    std::unique_ptr<ChangeWatch> store_;
    std::vector<std::unique_ptr<asio::posix::stream_descriptor>> watched_;
    // An upkeep for change notices is queued and has not begun: later notices fold into it.
    bool refreshQueued_ = false;
    std::function<void()> ready_;
    std::thread thread_;
};

}  // namespace velmor
