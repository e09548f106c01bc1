#pragma once

namespace vt {

// Installs `handler` for SIGINT and SIGTERM with sigaction. The handler stays installed after it
// has run, and an interrupted wait is not restarted by the system (the socket layer resumes its
// own waits for the time that remains). The handler must only set a lock-free atomic flag.
// False when either installation failed.
bool install_stop_signal_handler(void (*handler)(int));

}  // namespace vt
