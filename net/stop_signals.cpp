/*
 * Installs one handler for SIGINT and SIGTERM with sigaction and no flags, trying both even when
 * the first fails.
 */
#include "net/stop_signals.hpp"

#include <csignal>

namespace vt {

bool install_stop_signal_handler(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  const bool int_ok = ::sigaction(SIGINT, &action, nullptr) == 0;
  const bool term_ok = ::sigaction(SIGTERM, &action, nullptr) == 0;
  return int_ok && term_ok;
}

}  // namespace vt
