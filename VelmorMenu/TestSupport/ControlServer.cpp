/*
 * Plays the service's end of the control socket with threads, and a listener of another user with
 * a child process. ControlServer runs one accepting thread, one thread per connection and one per
 * answer; mutex_ guards the lists that stop() needs to end and join them. ForeignListener relies
 * on binding and listening being separate steps, with the change of user between them.
 */
#include "TestSupport/ControlServer.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "LinuxPlatform/Peers/ControlFrame.h"

namespace velmor::testing {

namespace {

// Binds without listening, which is left to the caller. The old socket file is removed first,
// since bind fails on a path that exists.
int bound(const std::string& path) {
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("bind " + path);
    }
    return fd;
}

}  // namespace

ControlServer::ControlServer(std::string path, Handler handler) : path_(std::move(path)), handler_(std::move(handler)) {
    start();
}

ControlServer::~ControlServer() { stop(); }

// May run again after stop(), but not while the server is running: assigning to a thread that is
// still joinable terminates the program.
void ControlServer::start() {
    int fd = bound(path_);
    if (::listen(fd, 16) != 0) throw std::runtime_error("listen");
    std::lock_guard lock(mutex_);
    listener_ = fd;
    acceptor_ = std::thread([this, fd] { acceptLoop(fd); });
}

void ControlServer::stop() {
    std::vector<std::thread> threads;
    std::thread acceptor;
    {
        std::lock_guard lock(mutex_);
        // Shutdown wakes the threads blocked in accept and read, yet keeps the descriptor numbers
        // taken. Closing here could let a number be reused while a thread still works with it.
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
        for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        acceptor = std::move(acceptor_);
    }
    // Joined without the lock, because acceptLoop() takes it to record a connection. Once this
    // thread is gone nothing adds to threads_, so the list taken below is complete.
    if (acceptor.joinable()) acceptor.join();
    {
        std::lock_guard lock(mutex_);
        threads = std::move(threads_);
        threads_.clear();
    }
    // A connection's thread waits for its answers, so a delayed answer holds up stop() for the
    // rest of its delay.
    for (auto& thread : threads) thread.join();
    std::lock_guard lock(mutex_);
    for (int fd : open_) ::close(fd);
    open_.clear();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    ::unlink(path_.c_str());
}

void ControlServer::acceptLoop(int listener) {
    for (;;) {
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;
        }
        ++connections_;
        std::lock_guard lock(mutex_);
        open_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void ControlServer::serve(int fd) {
    // Answer threads of one connection write to the same socket; the mutex keeps their frames from
    // mixing. The greeting needs no lock, as no answer thread exists yet.
    auto writeMutex = std::make_shared<std::mutex>();
    std::vector<std::thread> answers;
    // As the service greets a connection it admitted.
    std::this_thread::sleep_for(greetingDelay_);
    // Bytes already waiting mean the client wrote before it was greeted.
    if (controlframe::pendingBytes(fd) != 0) ++early_;
    controlframe::write(fd, ControlFrame{controlframe::greetingCall, {}});
    for (;;) {
        auto result = controlframe::read(fd, controlframe::maxRequest);
        if (result.outcome != controlframe::Outcome::frame) break;
        ++calls_;
        auto request = Request::decode(result.frame.payload);
        // A request that does not decode gets an empty payload without reaching the handler.
        // Handlers run on the connections' threads, so with several connections they may run at
        // the same time.
        Answer answer = request ? handler_(*request) : Answer{std::string()};
        if (!answer.payload) continue;
        // The call number goes back with the answer because order is not kept: if call 1 waits 50
        // ms and call 2 none, the answer to 2 is normally written first.
        answers.emplace_back([fd, writeMutex, call = result.frame.call, answer] {
            std::this_thread::sleep_for(answer.delay);
            std::lock_guard lock(*writeMutex);
            controlframe::write(fd, ControlFrame{call, *answer.payload});
        });
    }
    for (auto& thread : answers) thread.join();
}

ForeignListener::ForeignListener(const std::string& path, uid_t uid) {
    int fd = bound(path);
    child_ = ::fork();
    if (child_ < 0) throw std::runtime_error("fork");
    // The group changes before the user, since without root's rights it could no longer be
    // changed. Listening comes after both, as the kernel records the peer's identity at that
    // moment.
    if (child_ == 0) {
        // Only system calls from here on: the parent has threads.
        if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
        if (::listen(fd, 16) != 0) ::_exit(1);
        for (;;) {
            int peer = ::accept(fd, nullptr, nullptr);
            (void)peer;
            // Accepted connections stay open and unanswered. On a lasting error the child sleeps
            // instead of spinning.
            if (peer < 0 && errno != EINTR) ::pause();
        }
    }
    ::close(fd);
    // Wait until the child listens: a connection attempt succeeds.
    for (int i = 0; i < 200; ++i) {
        int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), std::min(path.size(), sizeof address.sun_path - 1));
        // Refused while the socket is bound but not yet listening. With 10 ms between 200 tries,
        // the wait gives up after about two seconds.
        bool up = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::close(probe);
        if (up) return;
        ::usleep(10'000);
    }
    throw std::runtime_error("the foreign listener did not come up");
}

// The child does not end by itself, so it is killed and then reaped to leave no zombie.
ForeignListener::~ForeignListener() {
    if (child_ > 0) {
        ::kill(child_, SIGKILL);
        ::waitpid(child_, nullptr, 0);
    }
}

}  // namespace velmor::testing
