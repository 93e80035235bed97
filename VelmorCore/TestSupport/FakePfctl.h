#pragma once

// pfctl as the packet-filter driver sees it, for packet-filter, firewall and engine tests: one
// anchor, a status page, enable references; every call is logged and chosen calls fail.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Protection/PacketFilter.h"
#include "Support/Failure.h"

namespace velmor::testing {

struct FakePfctl {
    // The main ruleset's listing.
    std::string main = "anchor \"com.apple/*\" all\n";
    // pf enabled by someone else than the driver, and the states its status page counts.
    bool enabledByOther = false;
    int states = 0;
    // Answers given instead of the fake's own: the status page, the enable report, the anchor's
    // listing.
    std::optional<std::string> info;
    std::optional<std::string> enableOutput;
    std::optional<std::string> listing;
    std::set<std::string> tokens;
    std::uint64_t nextToken = 4242;
    std::string anchorText;
    // Calls (the anchor name written as "A") that fail with the Failure pfctl's runner gives.
    std::set<std::string> failing;
    // A load whose rule text contains this fails.
    std::optional<std::string> refusedText;
    // The rule text every dry run must be given; none checks nothing.
    std::optional<std::string> expectedCheck;
    // Whether a call the fake does not know fails the test.
    bool strict = false;
    std::vector<std::string> calls;
    // Rule texts loaded into the anchor, in order.
    std::vector<std::string> loads;

    bool enabled() const { return enabledByOther || !tokens.empty(); }

    std::string operator()(const std::vector<std::string>& args, const std::optional<std::string>& input) {
        const std::string anchor(PacketFilter::anchor);
        std::string key;
        for (const auto& a : args) key += (key.empty() ? "" : " ") + (a == anchor ? std::string("A") : a);
        calls.push_back(key);
        if (failing.count(key)) {
            if (key.find("-s") != std::string::npos) throw Failure::filterRead;
            if (key.find("-E") != std::string::npos) throw Failure::filterEnable;
            if (key.find("-F") != std::string::npos || key.find("-X") != std::string::npos) throw Failure::filterRemove;
            throw Failure::filterRules;
        }
        if (key == "-sr") return main;
        if (key == "A -sr" || key == "-a A -sr") return anchorListing();
        if (key == "-s info") return status();
        if (key == "-a A -s all") {
            auto lined = [](std::string text) { return text.empty() || text.back() == '\n' ? text : text + "\n"; };
            return std::string(PacketFilter::mainSection) + "\n" + lined(main) + std::string(PacketFilter::anchorSection) +
                   "\n" + lined(anchorListing()) + std::string(PacketFilter::infoSection) + "\n" + status();
        }
        if (key == "-s References") {
            std::string out = "TOKENS:\n";
            for (const auto& token : tokens) out += "Token : " + token + "\n";
            return out;
        }
        if (key == "-n -a A -f -" || key == "-a A -f -") {
            if (key == "-n -a A -f -" && expectedCheck) {
                EXPECT_EQ(input, *expectedCheck);
            }
            if (refusedText && input && input->find(*refusedText) != std::string::npos) throw Failure::filterRules;
            if (key == "-a A -f -") {
                anchorText = input.value_or("");
                loads.push_back(anchorText);
            }
            return "";
        }
        if (key == "-E") {
            if (enableOutput) return *enableOutput;
            auto token = std::to_string(nextToken++);
            tokens.insert(token);
            return "pf enabled\nToken : " + token + "\n";
        }
        if (key == "-a A -F rules") {
            anchorText.clear();
            return "rules cleared\n";
        }
        if (args.size() == 2 && args[0] == "-X") {
            if (!tokens.erase(args[1])) throw Failure::filterRemove;
            return "";
        }
        if (strict) ADD_FAILURE() << "unexpected pfctl call: " << key;
        return "";
    }

    std::string anchorListing() const { return listing ? *listing : anchorText; }
    std::string status() const {
        if (info) return *info;
        return std::string("Status: ") + (enabled() ? "Enabled" : "Disabled") +
               " for 0 days 00:00:01           Debug: Urgent\n\nState Table                          Total\n"
               "  current entries                       " + std::to_string(states) + "\n";
    }

    // The runner to hand to a firewall; the fake must outlive it.
    PacketFilter::Runner runner() {
        return [this](const std::vector<std::string>& args, const std::optional<std::string>& input) {
            return (*this)(args, input);
        };
    }
};

}  // namespace velmor::testing
