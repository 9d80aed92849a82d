// Small files whole. Replacing one: the bytes go to a fresh temporary file in
// the same folder (O_EXCL, O_NOFOLLOW, the given mode), are flushed, and the
// temporary file is renamed over the target and the folder flushed, so a
// reader or a crash sees the old file or the new one, never a part, and a
// crash after the call returns keeps the new one.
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

// The two steps for a caller that does something between them, under a
// temporary name of its own choosing. WriteFlushed puts bytes whole into
// path (created or emptied, never through a link, with mode whatever the
// umask) and flushes them to disk; RenameDurably renames from over to and
// then flushes the directory of to, so the rename survives a crash too.
std::error_code WriteFlushed(const std::string& path, std::string_view bytes, mode_t mode);
std::error_code RenameDurably(const std::string& from, const std::string& to);

// The whole file, or the error of opening or reading it.
Expected<std::string, std::error_code> ReadWhole(const std::string& path);

}  // namespace tamrix::atomicfile
