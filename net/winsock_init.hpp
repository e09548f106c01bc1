#pragma once

// Process-wide socket start-up and the error text of the socket layers.

#include <string>

namespace vt {

// Starts Windows Sockets 2.2 on construction (result ignored: a failed start-up shows later as
// failed socket operations) and ends it on destruction. Each socket layer holds one file-local
// static instance, `g_winsock`, so sockets work before and after `main`.
class WinsockInit {
 public:
  WinsockInit();
  ~WinsockInit();
  WinsockInit(const WinsockInit&) = delete;
  WinsockInit& operator=(const WinsockInit&) = delete;
};

// "WSAError " followed by `code` in decimal (with a minus sign when negative).
std::string winsock_error_text(int code);

}  // namespace vt
