// Captures what the process writes to one of its descriptors (standard output, say) while it lives.
#pragma once

#include <string>

namespace vok::test {

class FdCapture {
  public:
    explicit FdCapture(int fd);
    ~FdCapture();
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    // Everything written so far (the capture goes on).
    std::string text();

  private:
    int fd_;
    int saved_;
    int read_end_;
    std::string captured_;
};

}  // namespace vok::test
