#include "Records/Endpoint.h"

#include <gtest/gtest.h>

#include "Records/Failure.h"
#include "Support/Crypto.h"

namespace velmor {
namespace {

const std::string uuid = "3f1c2a4e-8b7d-4c6a-9e2f-1a2b3c4d5e6f";

Endpoint vless() {
    Endpoint e;
    e.name = "Server";
    e.host = "a.example";
    e.port = 443;
    e.type = "vless";
    e.properties = {{"uuid", uuid}};
    return e;
}

TEST(EndpointIdentity, HashesTheJoinedTextsWithNulSeparators) {
    using namespace std::string_literals;
    const std::string input = "vless"s + '\0' + "a.example" + '\0' + "443" + '\0' + '\0' + '\0';
    ASSERT_EQ(input.size(), 5u + 9u + 3u + 5u);
    auto digest = crypto::sha256(input);
    EXPECT_EQ(vless().id(), crypto::hex(std::span<const std::uint8_t>(digest).first(12)));
    EXPECT_EQ(vless().id().size(), 24u);
}

TEST(EndpointImport, BracketedHostWithoutTag) {
    auto e = Endpoint::fromOutbound(json::parse(
        R"({"type":"vless","server":"[2001:db8::1]","server_port":443,"uuid":")" + uuid + R"("})"));
    EXPECT_EQ(e.host, "2001:db8::1");
    EXPECT_EQ(e.name, "2001:db8::1");
    EXPECT_FALSE(e.tls);
}

}  // namespace
}  // namespace velmor
