#pragma once

// A stand-in for the service end of the control socket: it listens on a Unix socket, reads framed
// calls and answers each as the test's handler says (a payload, an empty refusal, a delay, or no
// answer at all). Each call is answered from its own thread, so answers may overtake each other.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Records/Request.h"
#include "Records/Response.h"

namespace velmor::testing {

class ControlServer {
public:
    struct Answer {
        std::optional<std::string> payload;  // none: never answer
        std::chrono::milliseconds delay{0};
    };
    using Handler = std::function<Answer(const Request& request)>;

    // Answers every call with this response.
    static Answer reply(const Response& response, std::chrono::milliseconds delay = {}) {
        return Answer{response.encode(), delay};
    }

    ControlServer(std::string path, Handler handler);
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Closes every connection and the socket, as a service that exits.
    void stop();
    // Listens again on the same path, as the restarted service.
    void start();

    int calls() const { return calls_; }
    int connections() const { return connections_; }
    // Before connections come: each is greeted only after this long, and connections whose client
    // wrote before its greeting are counted.
    void greetAfter(std::chrono::milliseconds delay) { greetingDelay_ = delay; }
    int writtenBeforeGreeting() const { return early_; }

private:
    void acceptLoop(int listener);
    void serve(int fd);

    std::string path_;
    Handler handler_;
    std::mutex mutex_;
    int listener_ = -1;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
    std::atomic<int> calls_{0};
    std::atomic<int> connections_{0};
    std::atomic<int> early_{0};
    std::chrono::milliseconds greetingDelay_{0};
};

// A listener that is not root: it binds the socket as root, drops to `uid`, then listens, so the
// kernel records `uid` as the listener. Runs in a child process; accepts and holds connections.
class ForeignListener {
public:
    ForeignListener(const std::string& path, uid_t uid);
    ~ForeignListener();
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;

private:
    pid_t child_ = -1;
};

}  // namespace velmor::testing
