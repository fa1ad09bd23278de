#include "platform/text_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace vok {

std::optional<std::string> read_first_line(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    std::string line;
    char buf[4096];
    while (true) {
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        const std::string_view chunk(buf, static_cast<size_t>(n));
        const size_t end = chunk.find('\n');
        line.append(chunk.substr(0, end == std::string_view::npos ? chunk.size() : end + 1));
        if (end != std::string_view::npos) {
            break;
        }
    }
    if (!is_valid_utf8(line)) {
        return std::nullopt;
    }
    return line;
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\v\f";
    const size_t begin = text.find_first_not_of(kSpace);
    if (begin == std::string_view::npos) {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

void write_private_file(const std::string& path, std::string_view text) {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    std::string temp = path + ".XXXXXX";
    const char* step = "create a temporary file";
    UniqueFd fd(mkostemp(temp.data(), O_CLOEXEC));  // mode 0600
    bool ok = static_cast<bool>(fd);
    if (ok) {
        step = "write";
        size_t done = 0;
        while (ok && done < text.size()) {
            const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            ok = n > 0;
            done += n > 0 ? static_cast<size_t>(n) : 0;
        }
        ok = ok && (step = "fsync", ::fchmod(fd.get(), 0600) == 0 && ::fsync(fd.get()) == 0);
        ok = ok && (step = "close", ::close(fd.release()) == 0);
        ok = ok && (step = "rename", ::rename(temp.c_str(), path.c_str()) == 0);
    }
    if (!ok) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw std::runtime_error(std::string(step) + " failed: " + std::strerror(err));
    }
    const UniqueFd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd) {
        ::fsync(dir_fd.get());  // make the rename itself durable
    }
}

}  // namespace vok
