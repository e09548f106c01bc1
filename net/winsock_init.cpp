/*
 * Starts Windows Sockets 2.2 when constructed, ends it when destroyed, and formats socket error
 * codes.
 */
#include "net/winsock_init.hpp"

#include "net/socket_platform.hpp"

namespace vt {

WinsockInit::WinsockInit() {
  WSADATA data{};
  WSAStartup(MAKEWORD(2, 2), &data);
}

WinsockInit::~WinsockInit() { WSACleanup(); }

std::string winsock_error_text(int code) { return "WSAError " + std::to_string(code); }

}  // namespace vt
