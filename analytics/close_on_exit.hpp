#pragma once

#include <unistd.h>

namespace vt {

// Closes a descriptor when the scope ends, also when an exception leaves it.
class CloseOnExit {
 public:
  explicit CloseOnExit(int fd) : fd_(fd) {}
  ~CloseOnExit() { ::close(fd_); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  int fd_;
};

}  // namespace vt
