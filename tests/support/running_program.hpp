// A real program run as a child process for end-to-end tests, its standard output and error collected as it
// writes them.
//
// Thread contract: every member may be called from any thread; two reader threads collect the output.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vok::test {

class RunningProgram {
  public:
    // Starts argv[0] (a path) with the arguments after it, standard input from /dev/null, in the test's
    // environment with `extra_env` laid over it ("NAME=value" entries replace variables of the same name).
    explicit RunningProgram(const std::vector<std::string>& argv,
                            const std::vector<std::string>& extra_env = {});
    // Kills the child if it still runs.
    virtual ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    pid_t pid() const { return pid_; }

    // Waits until standard error holds `text` (at least `times` times); false after `within`.
    bool wait_for(const std::string& text, std::chrono::milliseconds within = std::chrono::seconds(30),
                  size_t times = 1);
    size_t count(const std::string& text);
    // Waits until standard output holds `text` (at least `times` times); false after `within`.
    bool wait_for_stdout(const std::string& text, std::chrono::milliseconds within = std::chrono::seconds(30),
                         size_t times = 1);
    std::string stderr_text();
    std::string stdout_text();

    void signal(int signum) const;
    // The exit status (or 128 + the signal that ended it) once the child has ended; none after `within`.
    std::optional<int> wait_exit(std::chrono::milliseconds within = std::chrono::seconds(30));

  private:
    void read_output(int fd, std::string& into);
    size_t count_in(const std::string& output, const std::string& text);
    bool wait_in(const std::string& output, const std::string& text, std::chrono::milliseconds within,
                 size_t times);

    pid_t pid_ = -1;
    std::optional<int> exit_status_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string stderr_;
    std::string stdout_;
    std::thread stderr_reader_;
    std::thread stdout_reader_;
};

}  // namespace vok::test
