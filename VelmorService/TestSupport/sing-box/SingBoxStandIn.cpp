/*
 * Places the built program in a test's folder and writes the control file beside that copy; a
 * second call replaces the copy, and the mode is set explicitly, not inherited from the built
 * file.
 */
#include "SingBoxStandIn.h"

#include "LinuxPlatform/Files/AtomicFile.h"

namespace velmor::testing {

std::string singBoxStandIn() { return VELMOR_SING_BOX_STAND_IN; }

std::string placeSingBox(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    auto target = dir / "sing-box";
    fs::copy_file(singBoxStandIn(), target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::perms(0755));
    return target.string();
}

void writeSingBoxControl(const std::filesystem::path& dir, const SingBoxControl& control, unsigned mode) {
    writeFileAtomically(dir / std::string(standin::controlFileName), standin::controlText(control), mode);
}

}  // namespace velmor::testing
