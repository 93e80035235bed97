#pragma once

// Hand-written record texts shared by the control-protocol tests.

namespace velmor::testing {

inline constexpr const char* planText =
    R"({"endpoint":{"name":"n","host":"a.example","port":443,"type":"trojan","properties":{"password":"p"},)"
    R"("tls":true},"proxy":false,"auto":false,"localNetworks":["192.168.50.0/24"]})";
inline constexpr const char* policyText = R"({"mode":"strict","rules":[],"networks":["192.168.50.0/24"]})";

}  // namespace velmor::testing
