#include "ControlListener.h"

#include <algorithm>

#include "LinuxPlatform/Peers/ConsoleUser.h"

namespace velmor {

namespace {

// What one read takes at most; a frame's buffer grows by what came, never by what it announced.
constexpr std::size_t readChunk = 64 * 1024;

}  // namespace

ControlListener::ControlListener(Controller& controller, int listening)
    : controller_(controller), acceptor_(io_, asio::local::stream_protocol(), listening) {}

ControlListener::~ControlListener() {
    checks_.stop();
    checks_.join();
}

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
        if (!error) take(std::move(socket));
        accept();
    });
}

void ControlListener::take(asio::local::stream_protocol::socket socket) {
    if (unchecked_ >= maxUnchecked) return;
    if (open_.size() >= maxConnections && !makeRoom()) return;
    // A connection made before its listening socket passed senders (one queued while the service
    // started, or on a handed-over socket without the option) would never name its writers. Set
    // here, before the check: bytes written earlier are still waiting at the greeting and refused.
    if (!controlframe::passSenders(socket.native_handle())) return;
    auto peer = PeerProcess::of(socket.native_handle());
    if (!peer) return;
    // Taken as early as the connection is seen: a process that wrote and then exec'd the genuine
    // program shows another image here than at its check.
    auto seen = peer->image();
    if (!seen) return;
    asio::error_code error;
    socket.non_blocking(true, error);
    if (error) return;
    auto connection = std::make_shared<ControlConnection>(*this, std::move(socket), std::move(*peer));
    open_.push_back(connection);
    ++unchecked_;
    asio::post(checks_, [this, connection, seen = *seen] {
        std::optional<ProcessImage> image;
        try {
            image = admissible(connection->peer_, seen);
        } catch (const std::exception&) {
        }
        asio::post(io_, [connection, image] { connection->admitted(image); });
    });
}

std::optional<ProcessImage> ControlListener::admissible(const PeerProcess& peer, const ProcessImage& seen) {
    if (peer.uid() == 0 || peer.uid() != consoleUser()) return std::nullopt;
    // The image before and after proves that what was checked is what runs now.
    auto before = peer.image();
    if (!before || *before != seen || !peer.sealed() || !peer.codeFromRootFiles()) return std::nullopt;
    if (!hashes_.satisfies(peer, *before, controller_.requirement())) return std::nullopt;
    auto after = peer.image();
    if (!after || *after != *before || !peer.sealed()) return std::nullopt;
    return after;
}

bool ControlListener::makeRoom() {
    // The bound client has had answers; a connection that never had one is the one to lose.
    for (const auto& connection : open_) {
        if (connection->stage_ == ControlConnection::Stage::open && !connection->answered_) {
            connection->close();
            return true;
        }
    }
    return false;
}

void ControlListener::forget(ControlConnection* connection) {
    open_.remove_if([connection](const auto& held) { return held.get() == connection; });
}

bool ControlListener::draw(std::size_t bytes) {
    if (budgetUsed_ + bytes > sharedFrameBudget) return false;
    budgetUsed_ += bytes;
    return true;
}

void ControlListener::giveBack(std::size_t bytes) {
    if (bytes == 0) return;
    budgetUsed_ -= std::min(bytes, budgetUsed_);
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (const auto& weak : waiting)
        if (auto connection = weak.lock()) asio::post(io_, [connection] { connection->readMore(); });
}

ControlConnection::ControlConnection(ControlListener& listener, asio::local::stream_protocol::socket socket,
                                     PeerProcess peer)
    : listener_(listener),
      socket_(std::move(socket)),
      peer_(std::move(peer)),
      uid_(peer_.uid()),
      frameTimer_(listener.io_),
      writeTimer_(listener.io_) {}

void ControlConnection::admitted(std::optional<ProcessImage> image) {
    --listener_.unchecked_;
    if (stage_ != Stage::checking) return;
    if (!image) return close();
    // Bytes before the greeting were written before the check, maybe by the code the process ran
    // before it exec'd the genuine program.
    if (controlframe::pendingBytes(socket_.native_handle()) != 0) return close();
    image_ = *image;
    stage_ = Stage::open;
    send(controlframe::greetingCall, {});
    readMore();
}

bool ControlConnection::samePeer() const {
    auto now = peer_.image();
    return now && *now == image_ && peer_.sealed();
}

void ControlConnection::readMore() {
    if (stage_ != Stage::open || closeAfterWrites_ || waiting_) return;
    // Resumed by the answer that frees a place, or by the write that empties the queue.
    if (inFlight_ >= maxInFlight || outgoing_.size() >= ControlListener::maxUnread) return;
    waiting_ = true;
    socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](const asio::error_code& error) {
        self->waiting_ = false;
        if (self->stage_ != Stage::open) return;
        if (error) return self->close();
        self->readable();
    });
}

void ControlConnection::readable() {
    auto self = shared_from_this();
    std::uint8_t chunk[readChunk];
    for (;;) {
        if (stage_ != Stage::open || closeAfterWrites_) return;
        if (inFlight_ >= maxInFlight || outgoing_.size() >= ControlListener::maxUnread) return;
        std::uint8_t* target = chunk;
        std::size_t want = 0;
        if (!prefix_) {
            target = header_.data() + headerRead_;
            want = header_.size() - headerRead_;
        } else {
            want = std::min<std::size_t>(readChunk, prefix_->length - payload_.size());
            auto need = payload_.size() + want;
            if (need > payload_.capacity()) {
                // The buffer's capacity, not its size, is what the budget counts.
                auto doubled = std::min<std::size_t>(prefix_->length, std::max({2 * payload_.size(), readChunk, need}));
                if (!grow(doubled) && !grow(need)) {
                    listener_.waiting_.push_back(self);
                    return;  // resumed when the budget frees
                }
            }
        }
        auto got = controlframe::receive(socket_.native_handle(), target, want);
        switch (got.outcome) {
        case controlframe::Received::Outcome::later: return readMore();
        case controlframe::Received::Outcome::closed:
        case controlframe::Received::Outcome::failed: return close();
        case controlframe::Received::Outcome::data: break;
        }
        // Written by another process that holds the socket (inherited, passed or taken).
        if (got.pid != peer_.pid() || got.uid != uid_) return close();
        if (!consume(target, got.size)) return;
    }
}

bool ControlConnection::consume(const std::uint8_t* data, std::size_t size) {
    if (!prefix_) {
        if (headerRead_ == 0) {
            frameTimer_.expires_after(ControlListener::frameDeadline);
            frameTimer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
                if (!error) self->close();
            });
        }
        headerRead_ += size;
        if (headerRead_ < header_.size()) return true;
        prefix_ = controlframe::decodeHeader(header_);
        if (prefix_->length > controlframe::maxRequest) {
            // Answered, then ended: nothing after this header can be framed.
            frameTimer_.cancel();
            closeAfterWrites_ = true;
            send(prefix_->call, {});
            return false;
        }
    } else {
        payload_.append(reinterpret_cast<const char*>(data), size);
    }
    if (payload_.size() < prefix_->length) return true;
    frameTimer_.cancel();
    auto call = prefix_->call;
    received(call);
    return stage_ == Stage::open;
}

bool ControlConnection::grow(std::size_t capacity) {
    auto beyond = capacity > ControlListener::frameAllowance ? capacity - ControlListener::frameAllowance : 0;
    if (beyond > drawn_) {
        if (!listener_.draw(beyond - drawn_)) return false;
        drawn_ = beyond;
    }
    payload_.reserve(capacity);
    return true;
}

void ControlConnection::releaseBuffer() {
    std::string().swap(payload_);
    prefix_.reset();
    headerRead_ = 0;
    auto drawn = drawn_;
    drawn_ = 0;
    listener_.giveBack(drawn);
}

void ControlConnection::received(std::uint64_t call) {
    if (!samePeer()) {
        releaseBuffer();
        closeAfterWrites_ = true;
        send(call, {});
        return;
    }
    auto request = Request::decode(payload_);
    releaseBuffer();
    if (!request) {
        send(call, {});
    } else {
        ++inFlight_;
        listener_.controller_.request(shared_from_this(), call, std::move(*request));
    }
}

void ControlConnection::answer(std::uint64_t call, std::string payload) {
    asio::post(listener_.io_, [self = shared_from_this(), call, payload = std::move(payload)]() mutable {
        --self->inFlight_;
        if (!payload.empty()) self->answered_ = true;
        self->send(call, std::move(payload));
        self->readMore();
    });
}

void ControlConnection::invalidate() {
    asio::post(listener_.io_, [self = shared_from_this()] { self->close(); });
}

void ControlConnection::send(std::uint64_t call, std::string payload) {
    if (stage_ == Stage::closed) return;
    outgoing_.push_back(controlframe::encode({call, std::move(payload)}));
    flush();
}

void ControlConnection::flush() {
    if (writing_ || stage_ == Stage::closed) return;
    if (outgoing_.empty()) {
        writeTimer_.cancel();
        if (closeAfterWrites_) return close();
        readMore();
        return;
    }
    writing_ = true;
    // An answer the peer does not take in time ends the connection.
    writeTimer_.expires_after(ControlListener::writeDeadline);
    writeTimer_.async_wait([self = shared_from_this()](const asio::error_code& error) {
        if (!error) self->close();
    });
    asio::async_write(socket_, asio::buffer(outgoing_.front()),
                      [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                          self->writing_ = false;
                          if (error || self->stage_ == Stage::closed) return self->close();
                          self->outgoing_.pop_front();
                          self->flush();
                      });
}

void ControlConnection::close() {
    if (stage_ == Stage::closed) return;
    bool wasOpen = stage_ == Stage::open;
    stage_ = Stage::closed;
    auto self = shared_from_this();
    frameTimer_.cancel();
    writeTimer_.cancel();
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
    outgoing_.clear();
    releaseBuffer();
    listener_.forget(this);
    if (wasOpen) listener_.controller_.invalidated(self);
}

}  // namespace velmor
