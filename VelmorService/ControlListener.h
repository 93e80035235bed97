#pragma once

// The service's end of the control socket. Connections are accepted, checked and read on the
// listener's own io_context (the thread that runs it), never on the controller's queue: a refusal
// and a malformed frame are answered at once even while the queue works for seconds.
//
// A connection is refused at once when its peer is root, is not the console user, or does not run
// the program whose code hash the service was given. Every later message must come from the same
// process still running the same unchanged file (the image taken around the hash check), else the
// connection ends.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include <asio.hpp>

#include "Controller.h"
#include "LinuxPlatform/ControlFrame.h"
#include "LinuxPlatform/PeerProcess.h"

namespace velmor {

class ControlListener {
public:
    // Beyond this many open accepted connections, a new one is closed at once.
    static constexpr std::size_t maxConnections = 32;

    // Takes over the listening descriptor.
    ControlListener(Controller& controller, int listening);
    ControlListener(const ControlListener&) = delete;
    ControlListener& operator=(const ControlListener&) = delete;

    // Accepts and serves on the calling thread; never returns.
    void run();

private:
    friend class ControlConnection;
    void accept();
    void admit(asio::local::stream_protocol::socket socket);

    Controller& controller_;
    asio::io_context io_;
    asio::local::stream_protocol::acceptor acceptor_;
    std::size_t open_ = 0;
};

class ControlConnection : public ControlClient, public std::enable_shared_from_this<ControlConnection> {
public:
    // Calls awaiting the queue's answer before the connection stops reading.
    static constexpr int maxInFlight = 8;

    ControlConnection(ControlListener& listener, asio::local::stream_protocol::socket socket, PeerProcess peer,
                      ProcessImage image);

    void start() { readHeader(); }

    std::uint32_t uid() const override { return uid_; }
    void answer(std::uint64_t call, std::string payload) override;
    void invalidate() override;

private:
    void readHeader();
    void readPayload(std::uint64_t call, std::uint32_t length);
    void received(std::uint64_t call);
    void send(std::uint64_t call, std::string payload);
    void flush();
    void close();
    bool sameProgram() const;

    ControlListener& listener_;
    asio::local::stream_protocol::socket socket_;
    const PeerProcess peer_;
    const ProcessImage image_;
    const std::uint32_t uid_;
    controlframe::Header header_{};
    std::string payload_;
    std::deque<std::string> outgoing_;
    bool writing_ = false;
    bool reading_ = false;
    bool closeAfterWrites_ = false;
    bool closed_ = false;
    int inFlight_ = 0;
};

}  // namespace velmor
