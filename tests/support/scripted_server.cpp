/*
 * Hands test steps to the newest WebSocket connection through a single pending_ slot guarded by
 * mutex_ and changed_. Each connection's serve claims a number from newest_, then loops: it waits
 * up to ping_every_ for a step, pings when none came, and returns once stopping_ is set or a newer
 * connection has claimed a higher number. run puts a Task in pending_, waits for a connection to
 * mark it taken, then waits without limit until the step is done.
 */
#include "scripted_server.hpp"

#include <exception>
#include <utility>

#include <gtest/gtest.h>

namespace vok::test {

struct ScriptedServer::Task {
    Step step;
    bool taken = false;
    bool done = false;
};

ScriptedServer::ScriptedServer(std::chrono::milliseconds ping_every)
    : ping_every_(ping_every), fixture_([this](WsFixtureSession& session) { serve(session); }) {}

ScriptedServer::~ScriptedServer() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
}

void ScriptedServer::serve(WsFixtureSession& session) {
    std::size_t me = 0;
    {
        std::lock_guard lock(mutex_);
        me = ++newest_;
        changed_.notify_all();
    }
    while (true) {
        std::shared_ptr<Task> task;
        {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, ping_every_, [&] { return stopping_ || newest_ != me || pending_; });
            if (stopping_ || newest_ != me) {
                return;
            }
            // Taking the task clears the slot, so each step runs on one connection only.
            task = std::exchange(pending_, nullptr);
            if (task) {
                task->taken = true;
                changed_.notify_all();
            }
        }
        if (!task) {
            // A failed ping ends this connection's loop.
            if (!session.send_ping()) {
                return;
            }
            continue;
        }
        try {
            task->step(session);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "a step on the server's connection failed: " << e.what();
        }
        std::lock_guard lock(mutex_);
        task->done = true;
        changed_.notify_all();
    }
}

bool ScriptedServer::run(Step step, std::chrono::milliseconds within) {
    auto task = std::make_shared<Task>();
    task->step = std::move(step);
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, within, [&] { return pending_ == nullptr; });
    if (pending_ != nullptr) {
        return false;
    }
    pending_ = task;
    changed_.notify_all();
    if (!changed_.wait_for(lock, within, [&] { return task->taken; })) {
        // Not taken means the slot still holds this task; clearing it keeps a later connection
        // from running a step whose caller has returned.
        pending_ = nullptr;
        return false;
    }
    // The step bounds its own waits, and it may use the caller's stack: wait for it whatever it takes.
    changed_.wait(lock, [&] { return task->done; });
    return true;
}

bool ScriptedServer::wait_for_connections(std::size_t n, std::chrono::milliseconds within) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, within, [&] { return newest_ >= n; });
}

}  // namespace vok::test
