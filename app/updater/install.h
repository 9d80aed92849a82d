// Installing a verified artefact: a tar archive (any compression libarchive
// reads) of plain files, unpacked into a staging folder beside the
// installation and renamed into place file by file.
#pragma once

#include "app/result/expected.h"

#include <string>
#include <string_view>
#include <vector>

namespace tamrix::updater {

// The names it replaced in dir. Nothing in dir changes unless the whole
// archive unpacked; entries other than regular files with a plain name
// (no folder, no "..") fail the install.
Expected<std::vector<std::string>, std::string> InstallArchive(std::string_view bytes, const std::string& dir);

}  // namespace tamrix::updater
