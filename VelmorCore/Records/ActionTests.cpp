/*
 * Checks the JSON coding of Action in both directions: which key selects a case, how each payload
 * is read and which texts are refused. Texts go through decode(), which parses and then builds the
 * Action. Accepted texts are compared with their exact encoding, refused ones by the
 * json::DecodeError they raise. Plan and policy payloads are shared sample texts spliced into the
 * surrounding object, so a change to a sample reaches the coding and payload tests together.
 */
#include "Records/Action.h"

#include <gtest/gtest.h>

#include "TestSupport/RecordTexts.h"

namespace velmor {
namespace {

using testing::planText;
using testing::policyText;

Action decode(const std::string& text) { return Action::fromJson(json::parse(text)); }

struct Written {
    const char* name;
    std::string text;  // the exact encoding, which also decodes back to the same case
};

class ActionText : public ::testing::TestWithParam<Written> {};

// The comparison is byte for byte, so a new case must be written as the encoder writes it: no
// spaces, payload keys in its order, base64 with padding.
TEST_P(ActionText, DecodesAndEncodesExactly) {
    auto action = decode(GetParam().text);
    EXPECT_EQ(action.name(), GetParam().name);
    EXPECT_EQ(json::write(action.toJson()), GetParam().text);
}

// The index is part of the test name because a case may appear twice; the two stageRules entries
// become stageRules5 and stageRules6.
INSTANTIATE_TEST_SUITE_P(
    Cases, ActionText,
    ::testing::Values(Written{"read", R"({"read":{}})"}, Written{"stop", R"({"stop":{}})"},
                      Written{"check", R"({"check":{}})"}, Written{"stopAndDisarm", R"({"stopAndDisarm":{}})"},
                      Written{"installRules", R"({"installRules":{"_0":"AAEC/w=="}})"},
                      Written{"stageRules", R"({"stageRules":{"_0":"e30=","_1":"UEsDBA=="}})"},
                      Written{"stageRules", R"({"stageRules":{"_0":"","_1":"AA=="}})"},
                      Written{"apply", std::string(R"({"apply":{"_0":)") + planText + "}}"},
                      Written{"protect", std::string(R"({"protect":{"_0":)") + policyText + "}}"},
                      Written{"protect", R"({"protect":{}})"}),
    [](const auto& info) { return std::string(info.param.name) + std::to_string(info.index); });

TEST(Action, PayloadsAreDecoded) {
    auto install = decode(R"({"installRules":{"_0":"AAEC/w=="}})");
    EXPECT_EQ(std::get<Action::InstallRules>(install.value).archive, (std::vector<std::uint8_t>{0, 1, 2, 255}));

    // "_1" stands before "_0" here, which shows that payloads are found by key and not by
    // position.
    auto stage = std::get<Action::StageRules>(decode(R"({"stageRules":{"_1":"UEsDBA==","_0":"e30="}})").value);
    EXPECT_EQ(stage.envelope, (std::vector<std::uint8_t>{'{', '}'}));
    EXPECT_EQ(stage.archive, (std::vector<std::uint8_t>{'P', 'K', 3, 4}));

    auto apply = std::get<Action::Apply>(decode(std::string(R"({"apply":{"_0":)") + planText + "}}").value);
    EXPECT_EQ(apply.plan, Plan::fromJson(json::parse(planText)));

    auto protect = std::get<Action::Protect>(decode(std::string(R"({"protect":{"_0":)") + policyText + "}}").value);
    EXPECT_EQ(protect.policy, Protection::fromJson(json::parse(policyText)));
}

TEST(Action, ProtectWithoutPolicyFromMissingOrNullPayload) {
    // Without a usable "_0" the policy is absent; the unknown "_1" is ignored. A null is not kept
    // either, as all three texts encode to the same empty object.
    for (auto text : {R"({"protect":{}})", R"({"protect":{"_0":null}})", R"({"protect":{"_1":5}})"}) {
        auto action = decode(text);
        ASSERT_TRUE(std::holds_alternative<Action::Protect>(action.value)) << text;
        EXPECT_FALSE(std::get<Action::Protect>(action.value).policy) << text;
        EXPECT_EQ(json::write(action.toJson()), R"({"protect":{}})");
    }
}

TEST(Action, KeysThatNameNoCaseAreDropped) {
    EXPECT_EQ(decode(R"({"read":{},"Stop":{},"x":null})").name(), "read");
    EXPECT_EQ(decode(R"({"read":{"anything":[1,2],"_0":"x"}})").name(), "read");
    EXPECT_EQ(decode(R"({"revision":1,"stopAndDisarm":{"_0":null}})").name(), "stopAndDisarm");
}

class ActionKeyCount : public ::testing::TestWithParam<const char*> {};

TEST_P(ActionKeyCount, FailsWithTheKeyCountText) {
    try {
        // If decode() returns, the next line records a failure; without it a text that decodes
        // would pass unnoticed.
        decode(GetParam());
        ADD_FAILURE() << "decoded " << GetParam();
    } catch (const json::DecodeError& e) {
        EXPECT_STREQ(e.what(), "Invalid number of keys found, expected one.");
    }
}

// Three texts hold no known key and two hold two. The last one has bad payloads as well, so the
// keys must be counted before payloads are read.
INSTANTIATE_TEST_SUITE_P(Texts, ActionKeyCount,
                         ::testing::Values(R"({})", R"({"read":{},"stop":{}})", R"({"READ":{}})",
                                           R"({"unknown":{}})", R"({"check":null,"apply":5})"));

class ActionUndecodable : public ::testing::TestWithParam<std::string> {};

TEST_P(ActionUndecodable, Fails) { EXPECT_THROW(decode(GetParam()), json::DecodeError) << GetParam(); }

// A null "_0" is refused for installRules although protect accepts it, and protect itself must
// still hold an object.
INSTANTIATE_TEST_SUITE_P(
    Texts, ActionUndecodable,
    ::testing::Values(R"([])", R"("read")", R"(null)", R"({"read":null})", R"({"read":1})", R"({"stop":[]})",
                      R"({"installRules":{}})", R"({"installRules":{"_0":null}})",
                      R"({"installRules":{"_0":"AAE"}})", R"({"installRules":{"_0":[0,1]}})",
                      R"({"stageRules":{"_0":"AA=="}})", R"({"stageRules":{"_1":"AA=="}})",
                      R"({"stageRules":{"_0":"AA==","_1":null}})", R"({"apply":{}})",
                      R"({"apply":{"_0":{"proxy":false,"auto":false}}})", R"({"protect":{"_0":"strict"}})",
                      R"({"protect":{"_0":{"mode":"smart","rules":[]}}})", R"({"protect":null})"));

}  // namespace
}  // namespace velmor
