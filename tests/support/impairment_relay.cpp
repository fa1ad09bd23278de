/*
 * Relays each accepted TCP connection to a loopback server through a thread of its own, which
 * copies bytes both ways while applying the current throttle, delay, dark and cut settings. The
 * acceptor thread and every connection thread share one Shared block through a shared_ptr, so a
 * detached connection thread can outlive the relay object. The setters only store atomics, which
 * pump reads again on every pass of its loop. Each direction reads into a queue of timestamped
 * pieces and sends a piece only once its due time has passed.
 */
#include "impairment_relay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace vok::test {

using Clock = std::chrono::steady_clock;

namespace {

// Set on the listener and on the upstream socket; small kernel buffers fill quickly, so a
// throttled direction pushes back on its sender soon.
constexpr int kSocketBuffer = 32 * 1024;
// Largest single read and the cap on a token bucket; a direction stops reading once 4 * kChunk (64
// KiB) wait in its queue.
constexpr std::size_t kChunk = 16 * 1024;
// How often a connection thread looks at the settings when nothing else wakes it.
constexpr auto kTick = std::chrono::milliseconds(5);

void small_buffers(int fd) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
}

// Linger on with a zero timeout makes close abort with a reset instead of an orderly FIN; used for
// cuts, I/O failures and clients whose upstream connect failed.
void reset_and_close(int fd) {
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

}  // namespace

struct ImpairmentRelay::Shared {
    std::atomic<bool> stopping{false};
    // Index [0] limits bytes toward the client, [1] toward the server, matching
    // Direction::to_server; 0 means no limit.
    std::atomic<std::size_t> rate[2] = {0, 0};  // [1] = to the server
    std::atomic<std::int64_t> delay_ms{0};
    std::atomic<bool> dark{false};
    // Bumped by cut(); each pump keeps the value it started with and resets both sockets once it
    // differs, so connections opened after a cut are unaffected.
    std::atomic<unsigned> cut_generation{0};
    // Counts every connection relayed since start; nothing decrements it.
    std::atomic<std::size_t> connections{0};

    std::mutex mutex;
    std::condition_variable all_done;
    // Connection threads still inside pump, guarded by mutex; all_done lets the destructor wait
    // for zero.
    std::size_t running = 0;
};

namespace {

// One direction of one connection: bytes read from `from` wait in `queue` until their time, then go to `to`.
struct Direction {
    int from;
    int to;
    bool to_server;
    struct Piece {
        Clock::time_point due;
        std::string bytes;
    };
    std::deque<Piece> queue;
    // Bytes still waiting, including a partly sent front piece; it bounds how far reading may run
    // ahead of sending.
    std::size_t queued = 0;
    double tokens = 0;
    Clock::time_point refilled = Clock::now();
    bool eof = false;
    bool shut = false;
};

void pump(const std::shared_ptr<ImpairmentRelay::Shared>& shared, int client, int server) {
    const unsigned generation = shared->cut_generation;
    // dirs[0] carries server to client under rate[0]; dirs[1] carries client to server under
    // rate[1].
    Direction dirs[2] = {{server, client, false}, {client, server, true}};
    bool failed = false;
    while (!shared->stopping && !failed && generation == shared->cut_generation) {
        const auto now = Clock::now();
        const bool dark = shared->dark;
        pollfd fds[2] = {{client, 0, 0}, {server, 0, 0}};
        auto next_wake = now + kTick;
        for (auto& d : dirs) {
            const std::size_t rate = shared->rate[d.to_server ? 1 : 0];
            if (rate > 0) {
                const double seconds = std::chrono::duration<double>(now - d.refilled).count();
                // Refill capped at the smaller of one second of rate and kChunk. Example: at 1000
                // B/s, 5 ms adds 5 tokens up to a cap of 1000; at 100000 B/s the cap is 16384.
                d.tokens = std::min<double>(d.tokens + seconds * static_cast<double>(rate),
                                            static_cast<double>(std::min(rate, kChunk)));
            }
            // Also reset while unlimited, so switching a rate on later grants no credit for the
            // unthrottled time.
            d.refilled = now;
            pollfd& in = d.from == client ? fds[0] : fds[1];
            pollfd& out = d.to == client ? fds[0] : fds[1];
            // No reading while dark, after end of file, with 64 KiB queued, or while a throttled
            // direction holds less than one byte of credit; the tick wakes the loop to refill.
            const bool may_read = !dark && !d.eof && d.queued < 4 * kChunk && (rate == 0 || d.tokens >= 1);
            if (may_read) {
                in.events |= POLLIN;
            }
            // Dark also blocks sending, so queued bytes are held, not lost; a piece not yet due
            // pulls the wake-up earlier instead.
            if (!dark && !d.queue.empty()) {
                if (d.queue.front().due <= now) {
                    out.events |= POLLOUT;
                } else {
                    next_wake = std::min(next_wake, d.queue.front().due);
                }
            }
        }
        // The timeout never exceeds kTick, so new settings apply within about 5 ms, and is at
        // least 1 ms, so the loop never spins with a zero timeout.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(next_wake - now);
        if (::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(wait.count(), 1))) < 0) {
            continue;
        }
        for (auto& d : dirs) {
            const pollfd& in = d.from == client ? fds[0] : fds[1];
            const pollfd& out = d.to == client ? fds[0] : fds[1];
            // Hang-up or error is acted on only when reading was asked for; the read then returns
            // 0 (eof) or fails.
            if ((in.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (in.events & POLLIN) != 0) {
                const std::size_t rate = shared->rate[d.to_server ? 1 : 0];
                std::size_t want = kChunk;
                if (rate > 0) {
                    // Read only whole tokens on hand but at least one byte, e.g. 37.6 tokens allow
                    // 37.
                    want = std::max<std::size_t>(1, std::min(want, static_cast<std::size_t>(d.tokens)));
                }
                std::string bytes(want, '\0');
                const ssize_t n = ::read(d.from, bytes.data(), bytes.size());
                if (n > 0) {
                    bytes.resize(static_cast<std::size_t>(n));
                    d.tokens -= static_cast<double>(n);
                    d.queued += bytes.size();
                    // The due time uses the delay at read time, so a changed delay affects only
                    // bytes read afterwards.
                    d.queue.push_back({Clock::now() + std::chrono::milliseconds(shared->delay_ms.load()),
                                       std::move(bytes)});
                } else if (n == 0) {
                    d.eof = true;
                } else if (errno != EINTR && errno != EAGAIN) {
                    failed = true;
                }
            }
            if ((out.revents & POLLOUT) != 0 && !d.queue.empty()) {
                auto& front = d.queue.front();
                // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a short send leaves the
                // rest of the piece at the front.
                const ssize_t n = ::send(d.to, front.bytes.data(), front.bytes.size(), MSG_NOSIGNAL);
                if (n > 0) {
                    front.bytes.erase(0, static_cast<std::size_t>(n));
                    d.queued -= static_cast<std::size_t>(n);
                    if (front.bytes.empty()) {
                        d.queue.pop_front();
                    }
                } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                    failed = true;
                }
            }
            // End of file is passed on as a half-close only after every queued byte has gone, so
            // delayed data is not cut off.
            if (d.eof && d.queue.empty() && !d.shut) {
                d.shut = true;
                ::shutdown(d.to, SHUT_WR);
            }
        }
        if (dirs[0].shut && dirs[1].shut) {
            break;
        }
    }
    // A cut or an I/O error ends both sides with a reset; a stop or a clean finish closes them
    // normally.
    if (generation != shared->cut_generation || failed) {
        reset_and_close(client);
        reset_and_close(server);
    } else {
        ::close(client);
        ::close(server);
    }
}

// Binds with port 0 so the kernel picks a free port, which getsockname then reads back into
// `port`.
int listen_on(const std::string& address, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "socket");
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    small_buffers(fd);  // accepted sockets inherit them
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
        ::close(fd);
        throw std::invalid_argument("not an IPv4 address: " + address);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int saved = errno;
        ::close(fd);
        throw std::system_error(saved, std::generic_category(), "relay listen");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// Returns -1 instead of throwing, so the acceptor refuses only this one client.
int connect_upstream(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    small_buffers(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

ImpairmentRelay::ImpairmentRelay(std::uint16_t upstream_port, const std::string& listen_address)
    : shared_(std::make_shared<Shared>()) {
    const int listener = listen_on(listen_address, port_);
    acceptor_ = std::thread([shared = shared_, listener, upstream_port] {
        while (!shared->stopping) {
            pollfd pfd{listener, POLLIN, 0};
            // The 20 ms timeout bounds how long the acceptor takes to notice stopping.
            if (::poll(&pfd, 1, 20) <= 0) {
                continue;
            }
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            const int server = connect_upstream(upstream_port);
            if (server < 0) {
                reset_and_close(client);
                continue;
            }
            ++shared->connections;
            {
                std::lock_guard lock(shared->mutex);
                // Counted before the thread starts, so the destructor cannot miss a connection
                // about to run.
                ++shared->running;
            }
            // The captured shared_ptr keeps Shared alive even if the relay is destroyed first.
            std::thread([shared, client, server] {
                pump(shared, client, server);
                std::lock_guard lock(shared->mutex);
                --shared->running;
                shared->all_done.notify_all();
            }).detach();
        }
        ::close(listener);
    });
}

ImpairmentRelay::~ImpairmentRelay() {
    shared_->stopping = true;
    acceptor_.join();
    // Each connection thread sees the flag within one tick; the bound only keeps a broken test from hanging.
    std::unique_lock lock(shared_->mutex);
    // Gives up after ten seconds; threads still pumping keep running on their own copy of Shared.
    shared_->all_done.wait_for(lock, std::chrono::seconds(10), [&] { return shared_->running == 0; });
}

void ImpairmentRelay::throttle(bool to_server, std::size_t bytes_per_second) {
    shared_->rate[to_server ? 1 : 0] = bytes_per_second;
}

void ImpairmentRelay::delay(std::chrono::milliseconds one_way) {
    shared_->delay_ms = one_way.count();
}

void ImpairmentRelay::go_dark(bool dark) {
    shared_->dark = dark;
}

void ImpairmentRelay::cut() {
    ++shared_->cut_generation;
}

std::size_t ImpairmentRelay::connection_count() const {
    return shared_->connections;
}

}  // namespace vok::test
