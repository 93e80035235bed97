/*
 * Scripted fakes whose answers a test sets beforehand and whose calls it can observe while they
 * run. A test calls script(), and holdArchives() if it wants a download to stay in flight; the
 * flow then calls descriptor() and archive(), and release() or a stop request ends the hold. One
 * mutex guards the script and the hold, and the counters and flags are atomics, so the server may
 * be called on one thread and steered from another. The shelf and the clipboard are plain values
 * without a lock.
 */
#pragma once

// Fakes of what the rule update flow and the paste command reach: the rules server, the store's
// releases, the clipboard.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "Model/Clipboard.h"
#include "Model/RuleUpdateFlow.h"

namespace velmor::testing {

// release(7) has version 2026.12.7; the digest is a fixed 64 letters, not computed from any
// archive.
inline RuleRelease release(std::int64_t serial, std::int64_t size = 3'210'000) {
    RuleRelease r;
    r.product = "velmor-rules";
    r.serial = serial;
    r.version = "2026.12." + std::to_string(serial);
    r.issued = 1'766'000'000;
    r.size = size;
    r.sha256 = std::string(64, 'a');
    return r;
}

// Only the serial goes in, so releases that differ only in size give the same bytes.
inline std::string descriptorBytes(const RuleRelease& r) { return "{\"serial\":" + std::to_string(r.serial) + "}"; }

// Answers from its script. A held call waits until released, or until its token asks it to stop.
class FakeRuleServer final : public RuleServer {
public:
    using DescriptorResult = std::variant<RuleRelease, RuleDownload::Error>;
    using ArchiveResult = std::variant<std::string, RuleDownload::Error>;

    // Replaces the whole script: an argument left out goes back to its default, and a hold stays
    // in force.
    void script(DescriptorResult descriptor, ArchiveResult archive = std::string("archive"),
                std::vector<int> progress = {}) {
        std::lock_guard lock(mutex_);
        descriptor_ = std::move(descriptor);
        archive_ = std::move(archive);
        progress_ = std::move(progress);
    }
    // Holds every archive download until release().
    void holdArchives() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            // Cleared under the lock, so a waiter cannot test the old value and then miss the
            // wake-up.
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        wake_.notify_all();
    }

    std::atomic<int> descriptors{0};
    std::atomic<int> archives{0};
    std::atomic<int> port{0};
    // Set once the progress reports are done and before the wait; nothing here sets it back to
    // false.
    std::atomic<bool> archiveStarted{false};
    std::atomic<bool> serviceConfigured{true};

    bool configured() const override { return serviceConfigured; }

    RuleDownload::Descriptor descriptor(int p, std::stop_token) override {
        ++descriptors;
        port = p;
        std::lock_guard lock(mutex_);
        if (auto* error = std::get_if<RuleDownload::Error>(&descriptor_)) throw *error;
        const auto& r = std::get<RuleRelease>(descriptor_);
        return {descriptorBytes(r), r};
    }

    std::string archive(const RuleRelease&, int p, const std::function<void(int)>& progress,
                        std::stop_token stop) override {
        ++archives;
        port = p;
        std::vector<int> reports;
        {
            std::lock_guard lock(mutex_);
            reports = progress_;
        }
        // Called on a copy and without the lock, so a callback may itself call script() or
        // release() without a deadlock.
        for (int percent : reports) progress(percent);
        archiveStarted = true;
        std::unique_lock lock(mutex_);
        // The wait gives the predicate's last value: a stop while held throws Cancelled, but with
        // no hold the scripted answer is returned even if a stop was already requested.
        if (!wake_.wait(lock, stop, [&] { return !held_; })) throw RuleDownload::Cancelled();
        // Read after the wait, so a script() made during a hold decides what the held call
        // returns.
        if (auto* error = std::get_if<RuleDownload::Error>(&archive_)) throw *error;
        return std::get<std::string>(archive_);
    }

private:
    std::mutex mutex_;
    std::condition_variable_any wake_;
    bool held_ = false;
    // Before any script(), a descriptor call fails with a connection error.
    DescriptorResult descriptor_ = RuleDownload::Error(RuleDownload::Error::Kind::connection);
    ArchiveResult archive_ = std::string("archive");
    std::vector<int> progress_;
};

// Read on the main thread only.
class FakeRuleShelf final : public RuleShelf {
public:
    std::optional<RuleRelease> active;
    std::optional<RuleRelease> staged;
    bool folder = true;

    std::optional<RuleRelease> current() const override { return active; }
    std::optional<RuleRelease> pending() const override { return staged; }
    bool activeFolderExists() const override { return folder; }
};

class FakeClipboard final : public Clipboard {
public:
    std::optional<std::string> content;
    std::optional<std::string> text() override { return content; }
    void setText(const std::string& text) override { content = text; }
};

}  // namespace velmor::testing
