// The one way the agent replaces a file: written beside its target, then renamed over it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.hpp"

namespace vok::platform {

// A new file at `path`, written through a private (0600) temporary file beside it, "<path><mark>XXXXXX",
// that takes the path's place on commit and is removed otherwise: the path never holds a half-written file,
// and a link there is replaced, never followed. Everything throws std::system_error naming the step and the
// file.
//
// Thread contract: one thread at a time.
class AtomicFile {
  public:
    // `locked`: the temporary file stays under an exclusive flock while it is written, so a cleaner can
    // tell what a killed writer left (unlocked) from a file being written.
    explicit AtomicFile(std::string path, std::string_view mark = ".", bool locked = false);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void write(std::string_view piece);
    std::uint64_t written() const { return written_; }
    const std::string& temporary_path() const { return temporary_; }

    // Gives the file `mode` and renames it over the path. `durable`: the content and the rename reach the
    // disk first (fsync of the file, and of the directory after the rename), so a crash leaves the old
    // content or the new one.
    void commit(mode_t mode, bool durable);

  private:
    std::string path_;
    std::string temporary_;  // empty once committed
    UniqueFd fd_;
    std::uint64_t written_ = 0;
};

// Removes from `directory` (ending in '/') the temporary files of AtomicFile(<path>, mark, locked = true)
// that a writer killed before its commit left behind: regular files, not locked; those being written stay.
// Returns the paths removed.
std::vector<std::string> remove_abandoned_files(const std::string& directory, std::string_view mark);

// The bytes an unprivileged writer may still store in `directory`'s file system. Throws std::system_error.
std::uint64_t free_space(const std::string& directory);

}  // namespace vok::platform
