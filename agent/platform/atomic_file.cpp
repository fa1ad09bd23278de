/*
 * Replaces files by writing them to a temporary file beside the target and renaming it over the
 * target on commit; the destructor unlinks any temporary that was never committed. A writer may
 * hold an exclusive flock on its temporary, so that remove_abandoned_files, scanning the directory
 * later, deletes only unlocked temporaries a killed writer left. free_space reports how much room
 * is left for such writes.
 */
#include "platform/atomic_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

namespace vok::platform {

AtomicFile::AtomicFile(std::string path, std::string_view mark, bool locked)
    : path_(std::move(path)), temporary_(path_ + std::string(mark) + "XXXXXX") {
    // mkostemp fills in the XXXXXX of temporary_ in place and creates the file exclusively.
    fd_.reset(::mkostemp(temporary_.data(), O_CLOEXEC));  // mode 0600
    if (!fd_) {
        // Cleared so the destructor does not unlink a name that was never created.
        temporary_.clear();
        throw_errno("cannot create a temporary file beside", path_);
    }
    if (locked && ::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
        throw_errno("cannot lock", temporary_);
    }
}

AtomicFile::~AtomicFile() {
    if (!temporary_.empty()) {
        ::unlink(temporary_.c_str());
    }
}

void AtomicFile::write(std::string_view piece) {
    // A short count means the write failed; written_ still counts the part that landed, so the
    // error message gives the exact byte offset.
    const std::size_t n = fd_.write_all(piece);
    written_ += n;
    if (n < piece.size()) {
        throw_errno("cannot write", temporary_ + " after " + std::to_string(written_) + " bytes");
    }
}

// The steps run in order: mode, data to disk, close (which can report a failed write), rename,
// then clearing temporary_ so the destructor does not unlink the file now at path_.
void AtomicFile::commit(mode_t mode, bool durable) {
    if (::fchmod(fd_.get(), mode) != 0) {
        throw_errno("cannot set the mode of", temporary_);
    }
    if (durable && ::fsync(fd_.get()) != 0) {
        throw_errno("cannot write", temporary_);
    }
    if (::close(fd_.release()) != 0) {
        throw_errno("cannot write", temporary_);
    }
    if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
        throw_errno("cannot move " + temporary_ + " to", path_);
    }
    temporary_.clear();
    if (durable) {
        const std::size_t slash = path_.rfind('/');
        // For "a/b/f" the directory is "a/b/"; for a bare "f" it is ".".
        const std::string dir = slash == std::string::npos ? "." : path_.substr(0, slash + 1);
        const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir_fd) {
            ::fsync(dir_fd.get());  // the rename itself
        }
    }
}

namespace {

// "<name><mark>XXXXXX", as mkostemp makes them.
bool is_temporary_name(std::string_view name, std::string_view mark) {
    // For "token.tmpAb12Cd" with mark ".tmp": at is 5 and 15 - 5 - 4 = 6, so it matches; at > 0
    // rejects a name that begins with the mark.
    const std::size_t at = name.rfind(mark);
    return at != std::string_view::npos && at > 0 && name.size() - at - mark.size() == 6;
}

}  // namespace

std::vector<std::string> remove_abandoned_files(const std::string& directory, std::string_view mark) {
    std::vector<std::string> removed;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) {
        return removed;
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        if (!is_temporary_name(entry->d_name, mark)) {
            continue;
        }
        std::string path = directory + entry->d_name;
        // O_NOFOLLOW refuses links, and O_NONBLOCK keeps a FIFO from blocking the open. The flock
        // succeeds only when no writer holds its lock, so a file still being written stays.
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && ::unlink(path.c_str()) == 0) {
            removed.push_back(std::move(path));
        }
    }
    return removed;
}

std::uint64_t free_space(const std::string& directory) {
    struct statvfs fs {};
    if (::statvfs(directory.c_str(), &fs) != 0) {
        throw_errno("cannot read the free space of", directory);
    }
    // For example, 1000 available blocks of 4096 bytes give 4096000 bytes.
    return std::uint64_t{fs.f_bavail} * fs.f_frsize;
}

}  // namespace vok::platform
