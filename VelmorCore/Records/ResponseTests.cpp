/*
 * Fixes the reply's exact text, its round trip and the replies that decode to none, starting from
 * one small state whose JSON is stateText.
 */
#include "Records/Response.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

// Must match what state() writes, key order included, since the tests compare whole texts.
constexpr const char* stateText =
    R"({"revision":3,"mode":"stopped","protection":"off","protectionFailed":false,"work":"none","hasGateway":false})";

Snapshot state() {
    Snapshot s;
    s.revision = 3;
    return s;
}

TEST(Response, SuccessHasOnlyTheStateKey) {
    EXPECT_EQ((Response{state(), std::nullopt}.encode()), std::string(R"({"state":)") + stateText + "}");
}

TEST(Response, FailureIsWrittenAsItsMessage) {
    auto text = Response{state(), Failure::conflict}.encode();
    EXPECT_EQ(text, std::string(R"({"state":)") + stateText + R"(,"error":"Состояние изменилось. Повторите действие."})");
    auto decoded = Response::decode(text);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->error, Failure::conflict);
    EXPECT_EQ(decoded->state, state());
}

TEST(Response, MissingOrNullErrorIsNoFailure) {
    for (auto text : {std::string(R"({"state":)") + stateText + "}",
                      std::string(R"({"error":null,"state":)") + stateText + "}"}) {
        auto decoded = Response::decode(text);
        ASSERT_TRUE(decoded) << text;
        EXPECT_FALSE(decoded->error);
    }
}

TEST(Response, UndecodableRepliesGiveNone) {
    // stateText alone lacks the state key. The first error text is the conflict message without
    // its second sentence, so it names no failure. The last two carry content after the document.
    for (auto text : {std::string(), std::string("{}"), std::string("null"), std::string(stateText),
                      std::string(R"({"state":)") + stateText + R"(,"error":"Состояние изменилось."})",
                      std::string(R"({"state":)") + stateText + R"(,"error":19})",
                      std::string(R"({"state":)") + stateText + "}x",
                      std::string(R"({"state":)") + stateText + "}" + '\0' + "x"}) {
        EXPECT_FALSE(Response::decode(text)) << text;
    }
}

TEST(Response, ServiceEscapesSlashesAndReadersAcceptBoth) {
    auto s = state();
    s.tunnelNetworks = std::vector<std::string>{"10.2.0.0/16"};
    auto text = Response{s, std::nullopt}.encode();
    EXPECT_NE(text.find(R"("10.2.0.0\/16")"), std::string::npos) << text;
    // Looks for the plain slash as well, so a text holding both forms would fail.
    EXPECT_EQ(text.find("0/16"), std::string::npos) << text;
    auto escaped = Response::decode(text);
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->state, s);
    // Written without the escape flag, which leaves the slash plain.
    auto plain = Response::decode(json::write(Response{s, std::nullopt}.toJson()));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->state, s);
}

TEST(Response, TextThatIsNotUtf8CannotBeEncoded) {
    auto s = state();
    // Neither byte can occur in UTF-8. encode lets the exception out, unlike decode, which turns
    // failures into none.
    s.reason = std::string("\xff\xfe");
    Response response{s, std::nullopt};
    EXPECT_THROW(response.encode(), json::EncodeError);
}

}  // namespace
}  // namespace velmor
