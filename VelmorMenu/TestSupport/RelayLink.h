#pragma once

// The client's transport over the service harness's relay clients, for the model against the real
// service program: one call at a time, off the calling thread, each answer delivered back on the
// thread that made the link (which runs the client and its event loop). As the
// application's link does, a call that fails ends the connection and the next call opens a new one
// (a new serial: a new session, after a restarted service say). The relay runs as the console user,
// which the service admits as its application; the link over the socket is tested on its own.
// Header only: it needs the service's test support, which only the service system tests link.

#include <QCoreApplication>
#include <QObject>
#include <QThreadPool>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Model/ServiceLink.h"
#include "TestSupport/ServiceHarness.h"

namespace velmor::testing {

class RelayLink final : public ServiceLink {
public:
    using Connect = std::function<std::unique_ptr<ServiceClient>()>;

    explicit RelayLink(Connect connect) : connect_(std::move(connect)) { calls_.setMaxThreadCount(1); }
    ~RelayLink() override { calls_.waitForDone(); }

    void send(const Request& request, std::function<void(std::optional<LinkReply>)> done) override {
        calls_.start([this, request, done = std::move(done)] {
            std::optional<LinkReply> reply;
            if (!relay_) {
                relay_ = connect_();
                ++serial_;
            }
            if (auto response = relay_->perform(request))
                reply = LinkReply{*response, serial_};
            else
                relay_.reset();
            QMetaObject::invokeMethod(
                &home_, [done, reply] { done(reply); }, Qt::QueuedConnection);
        });
    }

    // Connections opened so far.
    std::uint64_t opened() const { return serial_; }

private:
    Connect connect_;
    QObject home_;  // of the thread that made the link
    // Used only on the one call thread.
    std::unique_ptr<ServiceClient> relay_;
    std::uint64_t serial_ = 0;
    QThreadPool calls_;
};

}  // namespace velmor::testing
