/*
 * Admits peers on a listening Unix socket, reads their framed calls, hands them to the controller
 * and writes the answers back. A call goes from readHeader through readPayload and received to the
 * controller, and returns through answer, send and flush. Connection state is touched on the io_
 * loop only: answer() and invalidate() post themselves there, so the controller may call them from
 * another thread without a lock. Pending operations hold a shared pointer that keeps their
 * connection alive.
 */
#include "ControlListener.h"

#include "LinuxPlatform/ConsoleUser.h"
#include "Records/ServiceIdentity.h"

namespace velmor {

ControlListener::ControlListener(Controller& controller, int listening)
    : controller_(controller), acceptor_(io_, asio::local::stream_protocol(), listening) {}

void ControlListener::run() {
    accept();
    for (;;) {
        try {
            io_.run();
            return;
        } catch (const std::exception&) {
            // One connection's trouble must not end the listener.
            io_.restart();
        }
    }
}

void ControlListener::accept() {
    acceptor_.async_accept([this](const asio::error_code& error, asio::local::stream_protocol::socket socket) {
        if (!error) admit(std::move(socket));
        accept();
    });
}

void ControlListener::admit(asio::local::stream_protocol::socket socket) {
    // Returning early destroys the socket, which closes it, so a refused peer gets no answer
    // frame.
    if (open_ >= maxConnections) return;
    auto peer = PeerProcess::of(socket.native_handle());
    if (!peer || peer->uid() == 0 || peer->uid() != consoleUser()) return;
    // The image before and after the hash proves the file hashed is the file that runs now.
    auto before = peer->image();
    if (!before || !pidfdSatisfies(peer->pidfd(), controller_.requirement())) return;
    auto after = peer->image();
    if (!after || *after != *before) return;
    socket.non_blocking(true);
    ++open_;
    auto connection = std::make_shared<ControlConnection>(*this, std::move(socket), std::move(*peer), *after);
    connection->start();
}

ControlConnection::ControlConnection(ControlListener& listener, asio::local::stream_protocol::socket socket,
                                     PeerProcess peer, ProcessImage image)
    : listener_(listener), socket_(std::move(socket)), peer_(std::move(peer)), image_(image), uid_(peer_.uid()) {}

// Checked again for each call, because a process can replace its program after it was admitted. An
// image that cannot be read counts as changed.
bool ControlConnection::sameProgram() const {
    auto now = peer_.image();
    return now && *now == image_;
}

void ControlConnection::readHeader() {
    // Both received() and answer() come here, so reading_ keeps a second read from starting while
    // one is pending.
    if (closed_ || closeAfterWrites_ || reading_) return;
    if (inFlight_ >= maxInFlight) return;  // resumed by the answer that frees a place
    reading_ = true;
    asio::async_read(socket_, asio::buffer(header_),
                     [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                         self->reading_ = false;
                         if (error || self->closed_) return self->close();
                         auto prefix = controlframe::decodeHeader(self->header_);
                         if (prefix.length > controlframe::maxRequest) {
                             // Answered, then ended: nothing after this header can be framed.
                             self->closeAfterWrites_ = true;
                             self->send(prefix.call, {});
                             return;
                         }
                         self->readPayload(prefix.call, prefix.length);
                     });
}

void ControlConnection::readPayload(std::uint64_t call, std::uint32_t length) {
    payload_.assign(length, '\0');
    reading_ = true;
    asio::async_read(socket_, asio::buffer(payload_),
                     [self = shared_from_this(), call](const asio::error_code& error, std::size_t) {
                         self->reading_ = false;
                         if (error || self->closed_) return self->close();
                         self->received(call);
                     });
}

void ControlConnection::received(std::uint64_t call) {
    if (!sameProgram()) {
        closeAfterWrites_ = true;
        send(call, {});
        return;
    }
    auto request = Request::decode(payload_);
    // Swapping frees the memory, where clear() could keep the capacity of a large call.
    std::string().swap(payload_);
    if (!request) {
        // The frame was read whole, so the next header can still be found and the connection goes
        // on.
        send(call, {});
    } else {
        // The place is held until answer() runs, so the controller must answer each request once:
        // with maxInFlight calls left unanswered, reading stops.
        ++inFlight_;
        listener_.controller_.request(shared_from_this(), call, std::move(*request));
    }
    readHeader();
}

void ControlConnection::answer(std::uint64_t call, std::string payload) {
    asio::post(listener_.io_, [self = shared_from_this(), call, payload = std::move(payload)]() mutable {
        --self->inFlight_;
        self->send(call, std::move(payload));
        self->readHeader();
    });
}

void ControlConnection::invalidate() {
    asio::post(listener_.io_, [self = shared_from_this()] { self->close(); });
}

void ControlConnection::send(std::uint64_t call, std::string payload) {
    if (closed_) return;
    outgoing_.push_back(controlframe::encode({call, std::move(payload)}));
    flush();
}

void ControlConnection::flush() {
    if (writing_ || closed_) return;
    if (outgoing_.empty()) {
        // Answers that come after this close are dropped by send().
        if (closeAfterWrites_) close();
        return;
    }
    // One write at a time keeps frames from mixing. The write reads the front element's memory, so
    // that element is removed only in the handler.
    writing_ = true;
    asio::async_write(socket_, asio::buffer(outgoing_.front()),
                      [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                          self->writing_ = false;
                          if (error) return self->close();
                          self->outgoing_.pop_front();
                          self->flush();
                      });
}

void ControlConnection::close() {
    // Several paths can end a connection, for example a close followed by the failed handler of a
    // pending read. The check lets open_ drop and the controller be told just once.
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
    outgoing_.clear();
    --listener_.open_;
    listener_.controller_.invalidated(shared_from_this());
}

}  // namespace velmor
