// Settings for tests: the agent's directory in a temporary directory, and the root logger captured.
#pragma once

#include <memory>
#include <string>

#include "log_capture.hpp"
#include "temp_dir.hpp"
#include "vokglobals.hpp"

namespace vok::test {

// Replaces the settings instance `g` for the test's lifetime and restores it afterwards.
class AgentEnv {
  public:
    explicit AgentEnv(GlobalsOverrides overrides = {});
    ~AgentEnv();

    const std::string& root() const { return g->ROOT_DIRECTORY; }
    // Writes a file in the agent's directory.
    std::string write(const std::string& name, const std::string& content) const {
        return dir.write(name, content);
    }

    TempDir dir;
    LogCapture log;
    platform::Logger& daemon_logger;

  private:
    std::unique_ptr<VokGlobals> saved_;
};

}  // namespace vok::test
