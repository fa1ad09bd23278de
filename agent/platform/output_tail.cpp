#include "platform/output_tail.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace vok::platform {
namespace {

// How often a snapshot tries for a copy no write overlapped; a writer that died half-way leaves the
// sequence odd for good, and the copy taken then serves.
constexpr int kSnapshotTries = 1000;

}  // namespace

// Both processes map the same page: the atomics must work without a lock that lives in one process.
struct OutputTail::Shared {
    std::atomic<std::uint64_t> sequence;  // odd while a write is under way
    std::atomic<std::uint64_t> total;
    char ring[kCapacity];
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

OutputTail::OutputTail() : file_(::memfd_create("vokagent-output", MFD_CLOEXEC)) {
    if (!file_) {
        throw_errno("memfd_create");
    }
    if (::ftruncate(file_.get(), sizeof(Shared)) != 0) {
        throw_errno("ftruncate");
    }
    map();  // a new memory file reads as zeros: sequence 0, nothing written
}

OutputTail::OutputTail(UniqueFd file) : file_(std::move(file)) {
    map();
}

OutputTail::~OutputTail() {
    unmap();
}

OutputTail::OutputTail(OutputTail&& other) noexcept
    : file_(std::move(other.file_)), shared_(std::exchange(other.shared_, nullptr)) {}

OutputTail& OutputTail::operator=(OutputTail&& other) noexcept {
    if (this != &other) {
        unmap();
        file_ = std::move(other.file_);
        shared_ = std::exchange(other.shared_, nullptr);
    }
    return *this;
}

void OutputTail::map() {
    void* page = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, file_.get(), 0);
    if (page == MAP_FAILED) {
        throw_errno("mmap");
    }
    shared_ = static_cast<Shared*>(page);
}

void OutputTail::unmap() {
    if (shared_ != nullptr) {
        ::munmap(shared_, sizeof(Shared));
        shared_ = nullptr;
    }
}

void OutputTail::append(std::string_view bytes) {
    if (shared_ == nullptr || bytes.empty()) {
        return;
    }
    const std::size_t size = bytes.size();
    if (size > kCapacity) {
        bytes.remove_prefix(size - kCapacity);  // only the end can stay
    }
    auto& s = *shared_;
    const std::uint64_t sequence = s.sequence.load(std::memory_order_relaxed);
    s.sequence.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    const std::uint64_t total = s.total.load(std::memory_order_relaxed);
    const std::size_t at = static_cast<std::size_t>((total + (size - bytes.size())) % kCapacity);
    const std::size_t first = std::min(bytes.size(), kCapacity - at);
    std::memcpy(s.ring + at, bytes.data(), first);
    std::memcpy(s.ring, bytes.data() + first, bytes.size() - first);
    s.total.store(total + size, std::memory_order_relaxed);
    s.sequence.store(sequence + 2, std::memory_order_release);
}

OutputTail::Snapshot OutputTail::snapshot() const {
    Snapshot copy;
    if (shared_ == nullptr) {
        return copy;
    }
    const auto& s = *shared_;
    char ring[kCapacity];
    for (int attempt = 0; attempt < kSnapshotTries; ++attempt) {
        const std::uint64_t before = s.sequence.load(std::memory_order_acquire);
        copy.total = s.total.load(std::memory_order_relaxed);
        std::memcpy(ring, s.ring, kCapacity);
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1) == 0 && s.sequence.load(std::memory_order_relaxed) == before) {
            break;
        }
        std::this_thread::yield();
    }
    const std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(copy.total, kCapacity));
    const std::size_t end = static_cast<std::size_t>(copy.total % kCapacity);
    if (kept < kCapacity) {
        copy.bytes.assign(ring, kept);
    } else {
        copy.bytes.assign(ring + end, kCapacity - end);
        copy.bytes.append(ring, end);
    }
    return copy;
}

// ---------------------------------------------------------------------------------------------------------
// OutputCapture

namespace {

// A copy of `fd` to give it back later; /dev/null when it was not open.
UniqueFd duplicate(int fd) {
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!copy && errno == EBADF) {
        copy.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    }
    if (!copy) {
        throw_errno("dup");
    }
    return copy;
}

}  // namespace

OutputCapture::OutputCapture(OutputTail& tail) : tail_(tail) {
    int quit[2];
    if (::pipe2(quit, O_CLOEXEC) != 0) {
        throw_errno("pipe2");
    }
    quit_read_.reset(quit[0]);
    quit_write_.reset(quit[1]);
    UniqueFd write_ends[2];
    for (int stream = 0; stream < 2; ++stream) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            throw_errno("pipe2");
        }
        read_[stream].reset(fds[0]);
        write_ends[stream].reset(fds[1]);
        saved_[stream] = duplicate(stream + 1);
    }
    // Only now, with everything made, the streams change; dup2 leaves the copies on 1 and 2 inheritable, for
    // the programs the job starts.
    const auto give_back = [this](int streams) {
        for (int stream = 0; stream < streams; ++stream) {
            ::dup2(saved_[stream].get(), stream + 1);
        }
    };
    for (int stream = 0; stream < 2; ++stream) {
        if (::dup2(write_ends[stream].get(), stream + 1) < 0) {
            const int err = errno;
            give_back(stream);
            errno = err;
            throw_errno("dup2");
        }
    }
    try {
        thread_ = std::thread([this] { copy_loop(); });
    } catch (...) {
        give_back(2);
        throw;
    }
}

OutputCapture::~OutputCapture() {
    finish();
}

void OutputCapture::finish(std::chrono::milliseconds limit) {
    if (!thread_.joinable()) {
        return;
    }
    // Our own copies of the write ends go with this: the pipes end once the programs' copies are closed too.
    for (int stream = 0; stream < 2; ++stream) {
        ::dup2(saved_[stream].get(), stream + 1);
    }
    finish_limit_ms_ = limit.count();
    quit_write_.reset();
    thread_.join();
}

void OutputCapture::copy_loop() {
    bool open[2] = {true, true};
    bool finishing = false;
    std::chrono::steady_clock::time_point deadline;
    char buffer[4096];
    while (open[0] || open[1]) {
        pollfd fds[3] = {{open[0] ? read_[0].get() : -1, POLLIN, 0},
                         {open[1] ? read_[1].get() : -1, POLLIN, 0},
                         {finishing ? -1 : quit_read_.get(), POLLIN, 0}};
        int timeout = -1;
        if (finishing) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return;  // a program that outlived the job keeps the pipes: its output is no longer kept
            }
            timeout = static_cast<int>(left.count());
        }
        const int ready = ::poll(fds, 3, timeout);
        if (ready < 0 && errno != EINTR) {
            return;
        }
        if (fds[2].revents != 0) {
            finishing = true;
            deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(finish_limit_ms_.load());
        }
        for (int stream = 0; stream < 2; ++stream) {
            if (fds[stream].revents == 0) {
                continue;
            }
            const ssize_t n = read_[stream].read_some(buffer, sizeof buffer);
            if (n <= 0) {
                open[stream] = false;
                continue;
            }
            // When nobody reads there any more, the tail still gets it.
            saved_[stream].write_all(std::string_view(buffer, static_cast<std::size_t>(n)));
            tail_.append(std::string_view(buffer, static_cast<std::size_t>(n)));
        }
    }
}

}  // namespace vok::platform
