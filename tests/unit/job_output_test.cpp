// The end of a job's output: the shared ring that keeps it, and what an answer shows of it.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "job_state.hpp"
#include "platform/output_tail.hpp"

namespace vok {
namespace {

using platform::OutputTail;
using platform::UniqueFd;

TEST(OutputTailTest, KeepsTheLastBytesAcrossWrapsForEveryMapping) {
    OutputTail tail;
    // A second mapping of the same memory file, as the agent's and the job's are.
    OutputTail other{UniqueFd(::fcntl(tail.fd(), F_DUPFD_CLOEXEC, 3))};
    EXPECT_EQ(other.snapshot().bytes, "");
    EXPECT_EQ(other.snapshot().total, 0u);

    std::string written;
    char next = 'a';
    // size_t, not unsigned long: they differ on 32-bit targets (armhf).
    for (const std::size_t size :
         std::initializer_list<std::size_t>{1, 100, OutputTail::kCapacity - 1, 3, OutputTail::kCapacity,
                                            OutputTail::kCapacity + 777, 5000, 0, 4000}) {
        std::string piece;
        for (std::size_t i = 0; i < size; ++i) {
            piece += next;
            next = next == 'z' ? 'a' : static_cast<char>(next + 1);
        }
        tail.append(piece);
        written += piece;
        const auto copy = other.snapshot();
        const std::size_t kept = std::min(written.size(), OutputTail::kCapacity);
        EXPECT_EQ(copy.total, written.size()) << "after " << size;
        EXPECT_TRUE(copy.bytes == written.substr(written.size() - kept)) << "after " << size;
    }
}

TEST(ShownOutputTest, MasksWholeUrlsThenCutsAtACharacter) {
    struct Case {
        const char* what;
        std::string output;
        bool cut_before;
        std::size_t limit;
        std::string shown;
    };
    const Case cases[] = {
        {"short output, masked", "Get https://user:pw@mirror/debian ok\n", false, 4096,
         "Get https://***@mirror/debian ok\n"},
        {"masked before the cut", "https://user:password@host/x", false, 10, "***@host/x"},
        {"never half a character", "a\xC3\xA9", false, 1, ""},
        {"a whole character fits", "a\xC3\xA9", false, 2, "\xC3\xA9"},
        {"the rest of a host part whose scheme was cut off", "er:pw@host/path\nnext", true, 4096,
         "/path\nnext"},
        {"the same text from the start is not a URL", "er:pw@host/path", false, 4096, "er:pw@host/path"},
        {"cut off and nothing ends it", "er:pw@host", true, 4096, ""},
        {"a host part still being written", "fetching https://user:pa", false, 4096, "fetching https://"},
        {"written whole", "fetching https://user:pass@host\n", false, 4096, "fetching https://***@host\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown_output(c.output, c.cut_before, c.limit), c.shown) << c.what;
    }
}

}  // namespace
}  // namespace vok
