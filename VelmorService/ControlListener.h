#pragma once

// The service's end of the control socket. Connections are accepted and read on the listener's
// own io_context (the thread that runs it), never on the controller's queue: a refusal and a
// malformed frame are answered at once even while the queue works for seconds. The checks of a
// new peer run on a thread of their own, so that no admission holds up another client's frames.
//
// A connection is admitted only when its peer is the console user and not root, cannot be reached
// into by anyone but root (not dumpable, not traced), runs only code from root-owned files, and
// runs the root-owned program whose code hash the service was given. Every byte read must have
// been written by that very process (the kernel names the writer of each read), and every frame
// must come while it is still sealed and runs the same unchanged file, else the connection ends.
// An admitted connection is greeted first; bytes that came before the greeting refuse it, since
// code the process ran before it exec'd the genuine program may have written them.
//
// Resources are bounded per connection and in all: a frame begun must be whole within
// frameDeadline; its buffer grows with the bytes that came, and what unfinished frames hold beyond
// a small allowance each draws on one shared budget; a peer that leaves answers unread is no
// longer read, and is closed when an answer stays unwritten for writeDeadline. At most
// maxConnections are open, of which at most maxUnchecked are still being checked; a full set makes
// room for a new admitted peer by closing the oldest connection never answered.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <memory>
#include <string>

#include <asio.hpp>

#include "Controller.h"
#include "LinuxPlatform/Peers/ControlFrame.h"
#include "LinuxPlatform/Peers/PeerProcess.h"
#include "Records/ServiceIdentity.h"

namespace velmor {

class ControlConnection;

class ControlListener {
public:
    static constexpr std::size_t maxConnections = 32;
    static constexpr std::size_t maxUnchecked = 8;
    static constexpr std::chrono::seconds frameDeadline{10};
    static constexpr std::chrono::seconds writeDeadline{10};
    // Answers waiting to be written, beyond which the connection is not read.
    static constexpr std::size_t maxUnread = 16;
    // What an unfinished frame's buffer may hold without drawing on the shared budget.
    static constexpr std::size_t frameAllowance = 64 * 1024;
    // What all unfinished frames together may hold beyond their allowances: one largest request.
    static constexpr std::size_t sharedFrameBudget = controlframe::maxRequest;

    // Takes over the listening descriptor.
    ControlListener(Controller& controller, int listening);
    ~ControlListener();
    ControlListener(const ControlListener&) = delete;
    ControlListener& operator=(const ControlListener&) = delete;

    // Accepts and serves on the calling thread; never returns.
    void run();

private:
    friend class ControlConnection;
    void accept();
    void take(asio::local::stream_protocol::socket socket);
    // On the checks thread.
    std::optional<ProcessImage> admissible(const PeerProcess& peer, const ProcessImage& seen);
    bool makeRoom();
    void forget(ControlConnection* connection);
    // The shared budget: false when it cannot give `bytes` now. Connections waiting for it are
    // resumed when some are given back.
    bool draw(std::size_t bytes);
    void giveBack(std::size_t bytes);

    Controller& controller_;
    asio::io_context io_;
    asio::local::stream_protocol::acceptor acceptor_;
    // Oldest first.
    std::list<std::shared_ptr<ControlConnection>> open_;
    std::size_t unchecked_ = 0;
    std::size_t budgetUsed_ = 0;
    std::deque<std::weak_ptr<ControlConnection>> waiting_;
    // Only the checks thread touches the hashes.
    ProgramHashes hashes_;
    asio::thread_pool checks_{1};
};

class ControlConnection : public ControlClient, public std::enable_shared_from_this<ControlConnection> {
public:
    // Calls awaiting the queue's answer before the connection stops reading.
    static constexpr int maxInFlight = 8;

    ControlConnection(ControlListener& listener, asio::local::stream_protocol::socket socket, PeerProcess peer);

    std::uint32_t uid() const override { return uid_; }
    void answer(std::uint64_t call, std::string payload) override;
    void invalidate() override;

private:
    friend class ControlListener;
    enum class Stage { checking, open, closed };

    void admitted(std::optional<ProcessImage> image);
    void readMore();
    void readable();
    // Takes the bytes read; false when the connection ended.
    bool consume(const std::uint8_t* data, std::size_t size);
    void received(std::uint64_t call);
    void send(std::uint64_t call, std::string payload);
    void flush();
    void close();
    bool samePeer() const;
    void releaseBuffer();
    // Gives the frame's buffer this capacity, drawing on the shared budget beyond the allowance.
    bool grow(std::size_t capacity);

    ControlListener& listener_;
    asio::local::stream_protocol::socket socket_;
    const PeerProcess peer_;
    ProcessImage image_{};
    const std::uint32_t uid_;
    Stage stage_ = Stage::checking;
    asio::steady_timer frameTimer_;
    asio::steady_timer writeTimer_;
    controlframe::Header header_{};
    std::size_t headerRead_ = 0;
    std::optional<controlframe::Prefix> prefix_;
    std::string payload_;
    std::size_t drawn_ = 0;  // of the shared budget, for payload_
    std::deque<std::string> outgoing_;
    bool writing_ = false;
    bool waiting_ = false;
    bool closeAfterWrites_ = false;
    bool answered_ = false;  // some call got a real answer: this is, or was, the bound client
    int inFlight_ = 0;
};

}  // namespace velmor
