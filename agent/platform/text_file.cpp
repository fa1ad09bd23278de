/*
 * Reads and writes the agent's small text files. The two readers loop on UniqueFd::read_some,
 * which already retries EINTR, and turn any open or read failure into an empty optional. Only the
 * write goes through AtomicFile and can throw.
 */
#include "platform/text_file.hpp"

#include <fcntl.h>

#include "platform/atomic_file.hpp"
#include "platform/unique_fd.hpp"
#include "platform/utf8.hpp"

namespace vok::platform {

std::optional<std::string> read_first_line(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    std::string line;
    char buf[4096];
    while (true) {
        const ssize_t n = fd.read_some(buf, sizeof buf);
        if (n < 0) {
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        const std::string_view chunk(buf, static_cast<size_t>(n));
        const size_t end = chunk.find('\n');
        // The newline itself is kept, and reading stops at the first one, so a long file is never
        // read past its first line. A file without any newline becomes the whole line.
        line.append(chunk.substr(0, end == std::string_view::npos ? chunk.size() : end + 1));
        if (end != std::string_view::npos) {
            break;
        }
    }
    // An empty file gives an empty line, which passes this check.
    if (!is_valid_utf8(line)) {
        return std::nullopt;
    }
    return line;
}

std::optional<std::string> read_text_file(const std::string& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    std::string text;
    char buf[8192];
    for (ssize_t n; (n = fd.read_some(buf, sizeof buf)) != 0;) {
        if (n < 0) {
            return std::nullopt;
        }
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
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
    AtomicFile file(path);
    file.write(text);
    file.commit(0600, true);
}

}  // namespace vok::platform
