// Small files whole. Replacing one: the bytes go to a fresh temporary file in
// the same folder (O_EXCL, O_NOFOLLOW, the given mode), are flushed, and the
// temporary file is renamed over the target, so a reader or a crash sees the
// old file or the new one, never a part.
#pragma once

#include "app/result/expected.h"

#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace tamrix::atomicfile {

struct WriteError {
  // "write" for the temporary file, "rename" for the last step.
  std::string_view step;
  std::string tmp_path;
  std::error_code code;
};

Expected<void, WriteError> WriteReplacing(const std::string& path, std::string_view bytes, mode_t mode);

// The whole file, or the error of opening or reading it.
Expected<std::string, std::error_code> ReadWhole(const std::string& path);

}  // namespace tamrix::atomicfile
