#include "LinuxPlatform/Http/SocksProbe.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace velmor {
namespace {

using namespace std::chrono_literals;

// A port on 127.0.0.1 that takes connections and never says a word; closed with the object.
class SilentPort {
public:
    SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no listener");
        port_ = ntohs(address.sin_port);
    }
    ~SilentPort() { ::close(fd_); }
    std::uint16_t port() const { return port_; }
    // A port nobody listens on: this one, once closed.
    static std::uint16_t closed() { return SilentPort().port(); }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// No answer gives curl's own "no status" form, within the limit, whatever went wrong.
struct NoAnswerCase {
    std::string name;
    bool listening;  // a proxy port that accepts and stays silent, else nothing listens there
};
void PrintTo(const NoAnswerCase& c, std::ostream* os) { *os << c.name; }

class SocksProbeWithoutAnswer : public ::testing::TestWithParam<NoAnswerCase> {};

TEST_P(SocksProbeWithoutAnswer, ReportsNoStatusWithinItsLimit) {
    SilentPort silent;
    auto port = GetParam().listening ? silent.port() : SilentPort::closed();
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(probeThroughSocks("https://probe.test/generate_204", port, 1s), "000 0.000000");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

INSTANTIATE_TEST_SUITE_P(Proxies, SocksProbeWithoutAnswer,
                         ::testing::Values(NoAnswerCase{"NothingListens", false}, NoAnswerCase{"SilentProxy", true}));

}  // namespace
}  // namespace velmor
