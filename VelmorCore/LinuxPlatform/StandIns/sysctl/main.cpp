// sysctl -n kern.bootsessionuuid: the kernel's id of the running boot.

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "LinuxPlatform/PlatformTable/Platform.h"
#include "Support/Text.h"

using namespace velmor;

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "-n" || std::string(argv[2]) != "kern.bootsessionuuid") {
        std::fputs("usage: sysctl -n kern.bootsessionuuid\n", stderr);
        return 64;
    }
    std::ifstream file(platform().procRoot + "/sys/kernel/random/boot_id");
    std::string id;
    // Reading one word drops the line end after the id. A file that cannot be opened leaves id
    // empty for the check below.
    file >> id;
    if (!text::isUuid(id)) {
        std::fputs("sysctl: cannot read the boot id\n", stderr);
        return 1;
    }
    // toupper takes only unsigned char values and EOF, hence the inner cast; "3f2a" becomes
    // "3F2A".
    for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::printf("%s\n", id.c_str());
    return std::fflush(stdout) == 0 ? 0 : 1;
}
