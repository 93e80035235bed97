/*
 * Runs a real ChangeWatch inside a network namespace of its own, makes one change at a time and
 * checks whether the watch reports it. The fixture builds the namespace, the resolver files and
 * the watch, then discards the notices its own setup caused. The helper changed() polls and drains
 * as an event loop would, so each check starts from a quiet watch. The tests are skipped without
 * root.
 */
#include "LinuxPlatform/SystemState/ChangeWatch.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <chrono>
#include <fstream>

#include <gtest/gtest.h>

#include "TestSupport/NetNamespace.h"
#include "TestSupport/TempDir.h"

namespace velmor {
namespace {

// Whether any descriptor reports a change within the time, draining all of them.
bool changed(ChangeWatch& watch, std::chrono::milliseconds within = std::chrono::milliseconds(2000)) {
    auto deadline = std::chrono::steady_clock::now() + within;
    bool seen = false;
    for (;;) {
        std::vector<pollfd> fds;
        for (int fd : watch.descriptors()) fds.push_back({fd, POLLIN, 0});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // This has to come before the poll, where a negative timeout would mean waiting without
        // end.
        if (left.count() <= 0) return seen;
        // Until something counts, the wait may use all the time left. After that, 100 ms of
        // silence ends it, so that late notices of the same change do not leak into the next
        // check.
        if (::poll(fds.data(), fds.size(), seen ? 100 : static_cast<int>(left.count())) <= 0) return seen;
        // drain() stands left of the ||, so it still runs once seen is true. A wake-up that does
        // not count, such as a write to etc/hosts, leaves seen false and the loop goes on waiting.
        for (const auto& entry : fds)
            if (entry.revents & POLLIN) seen = watch.drain(entry.fd) || seen;
    }
}

class ChangeWatchInNamespace : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::runningAsRoot()) GTEST_SKIP() << "needs root and network namespaces";
        ns_ = std::make_unique<testing::NetNamespace>("watch");
        dir_.write("etc/resolv.conf", "nameserver 192.0.2.1\n");
        std::filesystem::create_directories(dir_.path() / "resolved");
        // A netlink socket belongs to the network namespace it was created in, so the watch must
        // be constructed inside; its descriptors can be polled from outside afterwards.
        watch_ = ns_->within([&] {
            return std::make_unique<ChangeWatch>(dir_.file("etc/resolv.conf"), dir_.file("resolved"));
        });
        changed(*watch_, std::chrono::milliseconds(200));
    }
    // Members are destroyed in reverse order: the watch goes first, then the namespace, then the
    // folder.
    testing::TempDir dir_;
    std::unique_ptr<testing::NetNamespace> ns_;
    std::unique_ptr<ChangeWatch> watch_;
};

TEST_F(ChangeWatchInNamespace, HearsLinksAddressesAndRoutes) {
    EXPECT_TRUE(watch_->watchesRuleset());
    // Shows that the watch is quiet beforehand, so the first positive result below comes from the
    // new link.
    EXPECT_FALSE(changed(*watch_, std::chrono::milliseconds(200)));
    ns_->addTun("tun7");
    EXPECT_TRUE(changed(*watch_));
    ns_->addAddress("tun7", "10.9.0.1/24");
    EXPECT_TRUE(changed(*watch_));
    ns_->addAddress("tun7", "fd00:9::1/64");
    EXPECT_TRUE(changed(*watch_));
    ns_->addRoute("10.10.0.0/16 dev tun7");
    EXPECT_TRUE(changed(*watch_));
}

TEST_F(ChangeWatchInNamespace, HearsTheRulesetChange) {
    EXPECT_EQ(ns_->run({"/usr/sbin/nft", "add", "table", "inet", "velmor_watch_test"}).status, 0);
    EXPECT_TRUE(changed(*watch_));
    EXPECT_EQ(ns_->run({"/usr/sbin/nft", "flush", "ruleset"}).status, 0);
    EXPECT_TRUE(changed(*watch_));
}

TEST_F(ChangeWatchInNamespace, HearsTheResolverFilesOnly) {
    // The file lies in the same folder as resolv.conf, so inotify does wake the poll; only the
    // name check in drainFiles() rejects it.
    dir_.write("etc/hosts", "127.0.0.1 localhost\n");
    EXPECT_FALSE(changed(*watch_, std::chrono::milliseconds(300)));
    // Replaced by a rename, as resolver managers do: the temporary file does not count, the rename does.
    dir_.write("etc/resolv.conf.new", "nameserver 192.0.2.2\n");
    EXPECT_FALSE(changed(*watch_, std::chrono::milliseconds(300)));
    // The rename gives one event under the old name, which is ignored, and one under
    // "resolv.conf", which counts.
    std::filesystem::rename(dir_.file("etc/resolv.conf.new"), dir_.file("etc/resolv.conf"));
    EXPECT_TRUE(changed(*watch_));
    dir_.write("resolved/resolv.conf", "nameserver 127.0.0.53\n");
    EXPECT_TRUE(changed(*watch_));
}

// Notices lost to an overrun socket count as a change, once; then the watch is quiet again.
TEST_F(ChangeWatchInNamespace, AnOverrunCountsAsAChangeOnce) {
    EXPECT_FALSE(watch_->drainAll());
    // The smallest buffer the kernel allows, so that a few notices overrun it.
    for (int fd : watch_->descriptors()) {
        // The kernel raises this 1 to its own minimum. On the inotify descriptor the call fails,
        // which does no harm here.
        int size = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    std::string batch;
    for (int i = 1; i <= 200; ++i) batch += "address add 10.3." + std::to_string(i) + ".1/32 dev lo\n";
    auto file = dir_.write("burst.batch", batch);
    ns_->ip({"-batch", file});
    int route = watch_->descriptors().front();
    char byte;
    // An overrun socket reports its error instead of data, so -1 with ENOBUFS proves that the
    // burst was large enough for this test to mean something.
    EXPECT_EQ(::recv(route, &byte, 1, MSG_PEEK | MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, ENOBUFS) << "the burst did not overrun the socket";
    EXPECT_TRUE(watch_->drainAll());
    EXPECT_FALSE(watch_->drainAll());
}

}  // namespace
}  // namespace velmor
