// The agent object: enrolment, one control connection per attempt, request dispatch and the background job
// slot.
//
// Thread contract: the daemon's main-loop thread calls everything but disconnect/stop_jobs, which the main
// thread calls when the agent stops. The job slot is guarded by `job_lock`.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "job_state.hpp"
#include "main_loop_watch.hpp"
#include "platform/json.hpp"
#include "platform/process.hpp"
#include "platform/sd_notify.hpp"
#include "retry_policy.hpp"
#include "vokagentapi.hpp"
#include "vokobject.hpp"
#include "vokshell.hpp"
#include "vokwebsocket.hpp"

namespace vok {

class VokAgent : public VokObject {
  public:
    explicit VokAgent(const platform::Logger* upstream_logger = nullptr);

    // One control connection from the opening handshake to the end of the receive loop. True when it ended
    // gracefully; false on failure, with connection_error_code the HTTP status of a refused handshake or
    // 9999.
    bool connect(std::optional<std::string> device_token = std::nullopt);
    void disconnect();
    void stop_jobs();

    // Enrolment: whether a readable device token is stored, and the exchange of the organisation token for
    // a device token. register sets register_error in every case.
    bool is_registered();
    std::optional<std::string> register_();

    void on_open();
    std::optional<std::string> on_message(const std::string& message);
    void on_close();
    platform::Json request_handler(const platform::Json& request);

    std::optional<std::string> token;
    std::optional<std::string> device_token;
    std::string TOKEN_FILE;
    std::string DEVICE_TOKEN_FILE;
    VokWebsocket ws;
    std::shared_ptr<VokShellDaemon> terminal_app;
    std::optional<platform::ChildProcess> background_process;
    VokAgentApi agentapi;

    std::string register_error;
    int connection_error_code = 0;

    std::mutex job_lock;  // guards terminal_app, background_process and latest_job

    // The latest job put in the slot, kept after the slot lets go of it, for the "job" request.
    std::optional<JobRecord> latest_job;

    // What the daemon follows of a control connection, told on the main-loop thread: the channel is open
    // (with its URL), a request is being handled, the request has been answered.
    class Observer {
      public:
        virtual ~Observer() = default;
        virtual void channel_opened(const std::string& url) = 0;
        virtual void request_started() = 0;
        virtual void request_finished() = 0;
    };
    Observer* observer = nullptr;

    // The routes that work with the background job slot.
    platform::Json terminal_connect(const platform::Json& request);
    platform::Json terminal_disconnect(const platform::Json& request);
    platform::Json install(const platform::Json& request);
    // The state of the latest job (a request of this agent's own; see job_state.hpp).
    platform::Json job_state(const platform::Json& request);

  private:
    // request_handler for a request whose log form (log_json) the caller may have at hand already.
    platform::Json handle_request(const platform::Json& request, const std::string* logged_request);
    // Puts the route's answer in `response`; or, for a request that names no route, gives the failure's
    // description (no exception: an unknown route is an everyday answer). Fails as the route fails.
    const char* route(const platform::Json& request, const std::string& logged_request,
                      platform::Json& response);
    // Empties the slot for a new session: drops a finished job, ends a running session (bounded), and
    // refuses while an installation runs. Called under job_lock.
    void free_slot_for_session();
    // Waits a bounded time for a session process whose stop signal is set; kills it once it overstays.
    void end_session(const platform::ChildProcess& session);

    // Whether background_process is the process of terminal_app's session. Set and cleared with the slot,
    // so no other job (one that took over a session's old pid, say) is ever ended as a session.
    bool slot_holds_session_ = false;
    std::string channel_url_;  // the control channel's URL during connect
};

// The agent's life cycle: signals, the main loop with its retry policy, and the stop.
//
// Thread contract: the main thread constructs the daemon, runs run_agent and takes the signals (blocked in
// every thread, received with sigtimedwait, so the reaction runs outside the signal context). main_loop runs
// on its own thread. active_main_loop is shared by both.
class VokAgentDaemon : public VokObject {
  public:
    // Blocks SIGTERM and SIGINT in the calling thread, before any other thread exists, so every later thread
    // inherits the mask and only the main thread takes them.
    // `notifier` tells the service manager how the agent is doing (nothing by default); the clock and the
    // random source of the retry policy are the real ones unless a test brings its own.
    explicit VokAgentDaemon(const platform::Logger* upstream_logger = nullptr,
                            platform::SdNotifier notifier = {}, LoopClock* clock = nullptr,
                            RandomSource* random = nullptr);
    ~VokAgentDaemon() override;

    // The daemon's scope: entering creates the agent, leaving drops it.
    class Scope {
      public:
        explicit Scope(VokAgentDaemon& daemon);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        VokAgentDaemon& daemon_;
    };

    void _signal_handler(int signum);
    void run_agent();
    void start_main_loop();
    void stop_main_loop();
    void main_loop();

    std::unique_ptr<VokAgent> agent;
    std::atomic<bool> active_main_loop{false};
    std::optional<std::thread> thread_main_loop;
    std::unique_ptr<std::atomic<bool>> event_exit;  // the exit event, made by run_agent
    int RETRY_INTERVAL_MIN = RetryPolicy::kRegistrationDelayMin;
    int RETRY_INTERVAL_MAX = RetryPolicy::kRegistrationDelayMax;

    const MainLoopWatch& watch() const { return watch_; }

  private:
    // Sleeps on the policy's clock, telling the watch that the loop is busy for that long.
    class WatchedClock final : public LoopClock {
      public:
        WatchedClock(LoopClock& clock, MainLoopWatch& watch) : clock_(clock), watch_(watch) {}
        void sleep(std::chrono::seconds duration) override;

      private:
        LoopClock& clock_;
        MainLoopWatch& watch_;
    };
    // Follows the control connection for the watch and the service manager's status line.
    class ConnectionObserver final : public VokAgent::Observer {
      public:
        explicit ConnectionObserver(VokAgentDaemon& daemon) : daemon_(daemon) {}
        void channel_opened(const std::string& url) override;
        void request_started() override;
        void request_finished() override;

      private:
        VokAgentDaemon& daemon_;
    };

    // Takes the first signal that arrives within `limit` (none: however long it takes), feeding the
    // watchdog meanwhile, and reacts to it.
    void take_signals(std::optional<std::chrono::milliseconds> limit);
    // Enrols until a device token is stored (true) or the loop is stopped (false). A registration that
    // stops on the same failure twice starts again after a long pause, or when the organisation token file
    // changes.
    bool registration_phase();
    enum class Enrolment { Stored, Stopped, Inactive };
    Enrolment enrol();
    // The pause after a stopped registration; true when registration is to start again.
    bool pause_registration();
    void connection_phase();
    // Stores the device token; true when it is on disk.
    bool store_device_token(const std::string& token);

    platform::SdNotifier notifier_;
    SystemClock system_clock_;
    SystemRandom system_random_;
    MainLoopWatch watch_;
    WatchedClock clock_;
    RetryPolicy policy_;
    WatchdogFeeder feeder_;
    ConnectionObserver observer_{*this};
    std::atomic<bool> main_loop_done_{false};
};

}  // namespace vok
