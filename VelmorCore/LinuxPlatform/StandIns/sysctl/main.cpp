// sysctl -n kern.bootsessionuuid: the kernel's id of the running boot.

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "LinuxPlatform/Platform.h"

using namespace velmor;

namespace {

bool isUuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "-n" || std::string(argv[2]) != "kern.bootsessionuuid") {
        std::fputs("usage: sysctl -n kern.bootsessionuuid\n", stderr);
        return 64;
    }
    std::ifstream file(platform().procRoot + "/sys/kernel/random/boot_id");
    std::string id;
    file >> id;
    if (!isUuid(id)) {
        std::fputs("sysctl: cannot read the boot id\n", stderr);
        return 1;
    }
    for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::printf("%s\n", id.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}
