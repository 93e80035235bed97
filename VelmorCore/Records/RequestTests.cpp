/*
 * Checks how Request encodes a message and which messages Request::decode accepts. The size rows
 * are plain data: limits() builds them, actionText() and message() turn a row into JSON of a
 * chosen length, and one parameterized body compares the outcome with the row. A second table
 * holds short texts that must fail in the decoding itself, and a third fills messages almost to
 * the largest size, so that they take the event-driven reader instead of the full parse. The
 * remaining tests fix the limit figures, the written form, and the refusal of text that is not
 * exactly one JSON document.
 */
#include "Records/Request.h"

#include <gtest/gtest.h>

#include "Rules/RuleBundle.h"
#include "TestSupport/RecordTexts.h"

namespace velmor {
namespace {

using testing::planText;
using testing::policyText;

// Gives 4 characters for every 3 bytes begun: 4,096 and 4,097 bytes both make 5,464 characters. A
// payload one byte over its limit can thus leave the message length unchanged, and only the check
// of the decoded size tells the two apart.
std::string base64Of(std::size_t count) { return json::base64Encode(std::string(count, '\x5a')); }

// A request message for the action's JSON; with a size, an ignored key pads it to exactly that size.
std::string message(const std::string& action, std::size_t size = 0) {
    // The tail starts with the quote that closes the padding string, so the filler can have any
    // length, zero included, and the text remains valid JSON.
    std::string tail = R"(","action":)" + action + R"(,"revision":0})";
    if (size == 0) return R"({"action":)" + action + R"(,"revision":0})";
    std::string head = R"({"pad":")";
    // Without this check the unsigned subtraction below would wrap around and ask for an enormous
    // string.
    if (size < head.size() + tail.size()) throw std::logic_error("message size too small");
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

enum class Kind { stage, install, other };

// One row of the size table. The trailing members have defaults, so a row that omits them is
// unpadded and expected to be refused.
struct Limit {
    std::string name;
    Kind kind;
    std::string action;  // for Kind::other
    std::size_t envelope = 0, archive = 0;  // decoded payload sizes for the rule actions
    std::size_t size = 0;                   // padded message size; 0 leaves it unpadded
    bool accepted = false;
};

std::string actionText(const Limit& c) {
    switch (c.kind) {
    case Kind::stage:
        return R"({"stageRules":{"_0":")" + base64Of(c.envelope) + R"(","_1":")" + base64Of(c.archive) + R"("}})";
    case Kind::install:
        return R"({"installRules":{"_0":")" + base64Of(c.archive) + R"("}})";
    case Kind::other:
        return c.action;
    }
    // Not reached for the three kinds, each of which returns inside the switch.
    return {};
}

class RequestLimit : public ::testing::TestWithParam<Limit> {};

TEST_P(RequestLimit, HoldsTheMessageToItsLimit) {
    const auto& c = GetParam();
    auto text = message(actionText(c), c.size);
    // Makes sure that a row meant to sit on a limit really does: one byte off, and it would test
    // another case without notice.
    if (c.size) {
        ASSERT_EQ(text.size(), c.size);
    }
    auto request = Request::decode(text);
    // Stops the test on a mismatch, since the lines below read the request. The failure prints the
    // length only, as the text can exceed 22 million characters.
    ASSERT_EQ(request.has_value(), c.accepted) << text.size() << " bytes";
    if (!request) return;
    if (c.kind == Kind::stage) {
        const auto& stage = std::get<Action::StageRules>(request->action.value);
        EXPECT_EQ(stage.envelope.size(), c.envelope);
        EXPECT_EQ(stage.archive.size(), c.archive);
    } else if (c.kind == Kind::install) {
        EXPECT_EQ(std::get<Action::InstallRules>(request->action.value).archive.size(), c.archive);
    }
}

std::vector<Limit> limits() {
    const std::size_t whole = Request::maxMessage, command = Request::maxCommandMessage;
    const std::size_t envelope = Request::maxEnvelope, archive = Request::maxArchive;
    const std::size_t install = Request::installArchiveSize();
    // Each row goes past at most one limit, so a refusal has one cause. The archive of 16,777,217
    // bytes encodes to 22,369,624 characters, as many as the one at the limit, and its message
    // stays under maxMessage: only the check after decoding refuses it. An empty envelope is
    // accepted while an empty archive is not. The archive of 200,000 bytes takes 266,668
    // characters, well past maxCommandMessage, which a rule action may exceed.
    std::vector<Limit> rows = {
        {"wholeMessageAtLimit", Kind::stage, "", envelope, archive, whole, true},
        {"wholeMessageOverLimit", Kind::stage, "", envelope, archive, whole + 1, false},
        {"wholeMessageOverLimitSmallPayload", Kind::stage, "", 1, 1, whole + 1, false},
        {"envelopeAtLimit", Kind::stage, "", envelope, 1, 0, true},
        {"envelopeOverLimit", Kind::stage, "", envelope + 1, 1, 0, false},
        {"envelopeEmpty", Kind::stage, "", 0, 1, 0, true},
        {"archiveAtLimit", Kind::stage, "", 1, archive, 0, true},
        {"archiveOverLimit", Kind::stage, "", 1, archive + 1, 0, false},
        {"archiveEmpty", Kind::stage, "", 1, 0, 0, false},
        {"stageBeyondCommandLimit", Kind::stage, "", 1, 200'000, 0, true},
        {"installExact", Kind::install, "", 0, install, 0, true},
        {"installOneShort", Kind::install, "", 0, install - 1, 0, false},
        {"installOneOver", Kind::install, "", 0, install + 1, 0, false},
        {"installEmpty", Kind::install, "", 0, 0, 0, false},
    };
    std::pair<std::string, std::string> others[] = {
        {"read", R"({"read":{}})"},
        {"stop", R"({"stop":{}})"},
        {"check", R"({"check":{}})"},
        {"stopAndDisarm", R"({"stopAndDisarm":{}})"},
        {"protectNone", R"({"protect":{}})"},
        {"protectPolicy", std::string(R"({"protect":{"_0":)") + policyText + "}}"},
        {"apply", std::string(R"({"apply":{"_0":)") + planText + "}}"},
    };
    // Every action without a rule release gets a pair of rows: 131,072 bytes is fully parsed and
    // accepted, 131,073 goes through the outline reader and is refused.
    for (const auto& [name, action] : others) {
        rows.push_back({name + "AtLimit", Kind::other, action, 0, 0, command, true});
        rows.push_back({name + "OverLimit", Kind::other, action, 0, 0, command + 1, false});
    }
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Sizes, RequestLimit, ::testing::ValuesIn(limits()),
                         [](const auto& info) { return info.param.name; });

TEST(Request, LimitsAreTheServiceFigures) {
    // Integer arithmetic: 67,108,864 / 3 truncates to 22,369,621, and 8,192 more gives 22,377,813.
    EXPECT_EQ(Request::maxMessage, 16'777'216u * 4 / 3 + 8'192);
    EXPECT_EQ(Request::maxCommandMessage, 131'072u);
    EXPECT_EQ(Request::maxEnvelope, 4'096u);
    EXPECT_EQ(Request::maxArchive, 16'777'216u);
    EXPECT_EQ(Request::installArchiveSize(), RuleBundle::builtInArchiveLength());
}

TEST(Request, ReadRequestText) {
    Request request{Action{Action::Read{}}, 7};
    EXPECT_EQ(request.encode(), R"({"action":{"read":{}},"revision":7})");
    // The keys come in the opposite order to the one encode() writes, because decoding must not
    // depend on it.
    auto decoded = Request::decode(R"({"revision":7,"action":{"read":{}}})");
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->revision, 7u);
    EXPECT_EQ(decoded->action.name(), "read");
}

TEST(Request, ApplicationWritesSlashesPlainAndTheServiceReadsBothForms) {
    // The revision is the largest 64-bit unsigned value, which a detour through a floating-point
    // number would not preserve.
    Request request{Action{Action::Apply{Plan::fromJson(json::parse(planText))}}, 18446744073709551615ull};
    auto plain = request.encode();
    EXPECT_NE(plain.find(R"("192.168.50.0/24")"), std::string::npos) << plain;
    for (const auto& text : {plain, json::write(request.toJson(), true)}) {
        auto decoded = Request::decode(text);
        ASSERT_TRUE(decoded) << text;
        EXPECT_EQ(decoded->revision, request.revision);
        EXPECT_EQ(std::get<Action::Apply>(decoded->action.value).plan,
                  std::get<Action::Apply>(request.action.value).plan);
    }
}

class RequestUndecodable : public ::testing::TestWithParam<std::string> {};

TEST_P(RequestUndecodable, GivesNone) {
    EXPECT_FALSE(Request::decode(GetParam())) << GetParam();
    // The same text must also fail without decode()'s size limits, which shows that its content is
    // the reason for the refusal.
    EXPECT_ANY_THROW(Request::fromJson(json::parse(GetParam())));
}

// Covers a missing key, a revision of the wrong type or range (18446744073709551616 is one more
// than 64 bits hold), an action naming no case or two, and a wrong outer shape. The last text has
// a byte that is invalid UTF-8 under a key the decoding ignores, and still fails.
INSTANTIATE_TEST_SUITE_P(
    Texts, RequestUndecodable,
    ::testing::Values(R"({"action":{"read":{}}})", R"({"revision":1})", R"({"action":{"read":{}},"revision":-1})",
                      R"({"action":{"read":{}},"revision":1.5})", R"({"action":{"read":{}},"revision":"1"})",
                      R"({"action":{"read":{}},"revision":null})", R"({"action":{"read":{}},"revision":18446744073709551616})",
                      R"({"action":{},"revision":0})", R"({"action":{"read":{},"stop":{}},"revision":0})",
                      R"({"action":"read","revision":0})", R"([{"action":{"read":{}},"revision":0}])",
                      std::string(R"({"action":{"read":{}},"revision":0,"x":")") + "\xff" + "\"}"));

// Messages beyond the command limit, padded with a long list of empty objects (the costliest
// JSON to hold as a document) in each place the decoding ignores or refuses. "ARCHIVE" in the
// head stands for an install archive of the right size.
struct LargeMessage {
    std::string name;
    std::string head;  // the text before the padding
    std::string tail;  // the text after it
    bool accepted;
};

class LargeRequest : public ::testing::TestWithParam<LargeMessage> {};

TEST_P(LargeRequest, DecodesAsTheWholeDocumentWould) {
    const auto& c = GetParam();
    std::string text = c.head;
    if (auto at = text.find("ARCHIVE"); at != std::string::npos)
        text.replace(at, 7, base64Of(Request::installArchiveSize()));
    // The loop adds 3 bytes at a time and stops below this target, so the finished text is 65 to
    // 67 bytes short of maxMessage.
    const std::size_t target = Request::maxMessage - 64;
    text.reserve(target + c.tail.size());
    text += "{}";
    while (text.size() + c.tail.size() + 3 < target) text += ",{}";
    text += c.tail;
    // Past the limit, decode() would refuse by length alone, and the rows that expect a refusal
    // would pass without testing the reader.
    ASSERT_LE(text.size(), Request::maxMessage);
    auto request = Request::decode(text);
    EXPECT_EQ(request.has_value(), c.accepted);
    if (request) {
        // Every accepted row carries revision 5, before or after the padding, so the reader must
        // keep it in both positions.
        EXPECT_EQ(request->revision, 5u);
    }
}

// Padding under an unknown key is dropped, whether at the top, in the action or in a rule case, so
// those install and stage rows pass. Padding that is itself the payload, the revision or a second
// case leaves an empty list in the outline, and decoding fails on it. Both read rows decode but
// are too long for a command.
INSTANTIATE_TEST_SUITE_P(
    Padding, LargeRequest,
    ::testing::Values(
        LargeMessage{"ReadWithIgnoredKey", R"({"action":{"read":{}},"revision":5,"pad":[)", "]}", false},
        LargeMessage{"ReadInsideItsCase", R"({"action":{"read":{"pad":[)", R"(]}},"revision":5})", false},
        LargeMessage{"WholeDocumentAList", "[", "]", false},
        LargeMessage{"InstallWithIgnoredKey", R"({"action":{"installRules":{"_0":"ARCHIVE"}},"revision":5,"pad":[)",
                     "]}", true},
        LargeMessage{"InstallWithPaddingInItsCase", R"({"action":{"installRules":{"_0":"ARCHIVE","pad":[)",
                     R"(]}},"revision":5})", true},
        LargeMessage{"InstallBesideAnotherCase", R"({"action":{"installRules":{"_0":"ARCHIVE"},"stop":[)",
                     R"(]},"revision":5})", false},
        LargeMessage{"InstallPayloadAList", R"({"action":{"installRules":{"_0":[)", R"(]}},"revision":5})", false},
        LargeMessage{"RevisionAList", R"({"action":{"installRules":{"_0":"ARCHIVE"}},"revision":[)", "]}", false},
        LargeMessage{"StageWithPaddingInTheAction",
                     R"({"revision":5,"action":{"stageRules":{"_0":"e30=","_1":"AAAA"},"pad":[)", "]}}", true},
        LargeMessage{"UnclosedPadding", R"({"action":{"read":{}},"revision":5,"pad":[)", "}", false}),
    [](const auto& info) { return info.param.name; });

TEST(Request, MessagesThatAreNoJsonGiveNone) {
    // Built as std::string with the zero bytes counted: text after a complete document must be
    // refused even when a zero byte comes first, instead of being taken as the end of the input.
    for (std::string text : {std::string(), std::string(" "), std::string("{"), std::string(1, '\0'),
                             std::string(R"({"action":{"read":{}},"revision":0}{})"),
                             std::string(R"({"action":{"read":{}},"revision":0})") + '\0',
                             std::string(R"({"action":{"read":{}},"revision":0})") + '\0' + "garbage"}) {
        EXPECT_FALSE(Request::decode(text)) << text;
    }
}

}  // namespace
}  // namespace velmor
