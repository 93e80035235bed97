/*
 * Joins names onto the platform table's store folder, without checking the version's form.
 */
#include "Rules/RuleStoreLayout.h"

#include "LinuxPlatform/PlatformTable/Platform.h"

namespace velmor {

std::filesystem::path RuleStoreLayout::root() { return platform().rulesStore; }

std::filesystem::path RuleStoreLayout::folder(std::string_view version) { return root() / version; }

}  // namespace velmor
