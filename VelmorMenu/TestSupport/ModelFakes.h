#pragma once

// Fakes the model's tests drive it with: a link whose calls the test answers one by one, a
// preferences store in memory, a log that keeps its lines.

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMetaObject>

#include "Model/ApplicationLog.h"
#include "Model/PreferencesStore.h"
#include "Model/ServiceLink.h"
#include "Support/Failure.h"

namespace velmor::testing {

// Runs the Qt event loop until `condition` holds or `limit` passes; returns the condition.
inline bool processUntil(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    QDeadlineTimer deadline(limit);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Runs the event loop for a while: what is due in that time happens.
inline void processFor(std::chrono::milliseconds span) {
    QDeadlineTimer deadline(span);
    while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

class FakeLink final : public ServiceLink {
public:
    struct Call {
        Request request;
        std::function<void(std::optional<LinkReply>)> done;
    };

    // Calls not answered yet, oldest first.
    std::deque<Call> pending;
    // Every request sent, in order.
    std::vector<Request> sent;
    // The connection serial given to replies.
    std::uint64_t connection = 1;

    void send(const Request& request, std::function<void(std::optional<LinkReply>)> done) override {
        sent.push_back(request);
        pending.push_back({request, std::move(done)});
    }

    // Answers the oldest call; the reply arrives later on the event loop, as from the real link.
    void answer(Response response) { finish(LinkReply{std::move(response), connection}); }
    void answer(Snapshot state, std::optional<Failure> error = std::nullopt) {
        answer(Response{std::move(state), error});
    }
    void fail() { finish(std::nullopt); }

    bool waitForCall(std::size_t count = 1) {
        return processUntil([&] { return pending.size() >= count; });
    }

private:
    void finish(std::optional<LinkReply> reply) {
        Call call = std::move(pending.front());
        pending.pop_front();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [done = std::move(call.done), reply] { done(reply); },
            Qt::QueuedConnection);
    }
};

class MemoryStore final : public PreferencesStore {
public:
    std::optional<std::string> document;
    bool failReads = false;
    bool failWrites = false;
    int writes = 0;
    // The document kept aside before a save replaced one that did not decode.
    std::optional<std::string> aside;

protected:
    std::optional<std::string> load() override {
        if (failReads) throw Failure::keychain;
        return document;
    }
    void store(const std::string& text) override {
        if (failWrites) throw Failure::keychain;
        document = text;
        ++writes;
    }
    void keepAside(const std::string& text) override {
        if (failWrites) throw Failure::keychain;
        aside = text;
    }
};

class RecordingLog final : public ApplicationLog {
public:
    std::vector<std::pair<Level, std::string>> lines;
    void write(Level level, const std::string& line) override { lines.emplace_back(level, line); }
};

}  // namespace velmor::testing
