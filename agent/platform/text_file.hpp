// Small text helpers for the agent's files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vok::platform {

// The first line of a file exactly as stored, its line end included when it has one. None when the file
// cannot be opened or read as text (missing, no permission, a directory, not UTF-8).
std::optional<std::string> read_first_line(const std::string& path);

// The whole content of a file as stored; none when it cannot be opened or read.
std::optional<std::string> read_text_file(const std::string& path);

// Stores `text` in `path` with mode 0600 through a private temporary file beside it, fsync and a rename, so
// the file is never seen half-written or with wider permissions, and a crash leaves the old content or the
// new one. Throws std::system_error naming the step that failed and the system's reason.
void write_private_file(const std::string& path, std::string_view text);

// Without leading and trailing white space (space, tab, line ends, vertical tab, form feed).
std::string_view trim(std::string_view text);

}  // namespace vok::platform
