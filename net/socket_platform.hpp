#pragma once

// The Windows Sockets calls the socket layers are written against. On Windows this is Winsock
// itself; elsewhere the same names are supplied on top of POSIX sockets, with these mappings:
// - WSAStartup/WSACleanup do nothing; WSAGetLastError is errno, read right after the failing call,
//   so "WSAError " texts carry the platform's own numbers there.
// - Waits use poll (no descriptor limit); a wait interrupted by a signal is resumed for the time
//   that remains.
// - A datagram longer than the receive buffer fails the receive (EMSGSIZE) and is lost, as on
//   Windows; a send never raises SIGPIPE; a datagram sent to 0.0.0.0 fails (EADDRNOTAVAIL) instead
//   of reaching the local host.
// The helpers in vt::sock hide the calls whose behaviour differs between the two platforms.

#include <cstdint>
#include <string>

#if defined(_WIN32)

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#else

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

using SOCKET = int;
using WORD = unsigned short;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;
inline constexpr int SD_RECEIVE = SHUT_RD;
inline constexpr int SD_SEND = SHUT_WR;
inline constexpr int SD_BOTH = SHUT_RDWR;

struct WSADATA {
  WORD wVersion = 0;
  WORD wHighVersion = 0;
};

inline constexpr WORD MAKEWORD(unsigned low, unsigned high) {
  return static_cast<WORD>((low & 0xFFu) | ((high & 0xFFu) << 8));
}

inline int WSAStartup(WORD version, WSADATA* data) {
  if (data != nullptr) {
    data->wVersion = version;
    data->wHighVersion = version;
  }
  return 0;
}

inline int WSACleanup() { return 0; }

inline int WSAGetLastError() { return errno; }

inline int closesocket(SOCKET s) { return ::close(s); }

// FIONBIO only: 1 switches non-blocking mode on, 0 off.
inline int ioctlsocket(SOCKET s, long command, unsigned long* arg) {
  int value = (arg != nullptr && *arg != 0) ? 1 : 0;
  return ::ioctl(s, static_cast<unsigned long>(command), &value);
}

#endif

namespace vt::sock {

// The error code of a non-blocking connect that is still in progress.
#if defined(_WIN32)
inline constexpr int kConnectInProgress = WSAEWOULDBLOCK;
inline constexpr int kSendFlags = 0;
inline constexpr int kSocketTypeFlags = 0;
#else
inline constexpr int kConnectInProgress = EINPROGRESS;
inline constexpr int kSendFlags = MSG_NOSIGNAL;  // a send never raises SIGPIPE
// Added to the socket type: sockets are not inherited by programs this process starts.
inline constexpr int kSocketTypeFlags = SOCK_CLOEXEC;
#endif

// Waits until `s` is readable (writable) or `timeout_ms` passes: negative waits without limit,
// 0 only polls. Waiting on INVALID_SOCKET fails. Returns a positive value when ready (also when the socket has an error or the
// peer hung up: the next call on it reports that), 0 on timeout and a negative value when the wait
// itself fails (WSAGetLastError() then holds the code).
int wait_readable(SOCKET s, int timeout_ms);
int wait_writable(SOCKET s, int timeout_ms);

// True for the error code of a receive that found nothing to read after all (Linux may report a
// socket readable and then drop a datagram with a bad checksum).
bool would_block(int code);

// Receives one datagram without blocking into `buffer` (at most `capacity` bytes) together with
// its IPv4 source. A datagram longer than `capacity` is a failure (its rest is lost). Returns the
// length or -1 (WSAGetLastError() then holds the code).
std::int64_t recv_datagram(SOCKET s, std::uint8_t* buffer, int capacity, sockaddr_in* source);

// Sends one datagram to `destination`. Returns the count sent or -1 (WSAGetLastError() then holds
// the code). A destination of 0.0.0.0 fails.
std::int64_t send_datagram(SOCKET s, const std::uint8_t* data, int length, const sockaddr_in& destination);

// Fills `address` with the IPv4 address of `host` and `port`: a dotted IPv4 text directly, any
// other text through the resolver, asking for sockets of `socket_type` (SOCK_STREAM, SOCK_DGRAM)
// and taking its first IPv4 entry. False when the resolver finds none.
bool resolve_ipv4(const std::string& host, std::uint16_t port, int socket_type, sockaddr_in* address);

// Sets an integer socket option (SO_REUSEADDR, TCP_NODELAY, ...). 0 on success.
int set_int_option(SOCKET s, int level, int option, int value);

// Reads the pending error of a socket (SO_ERROR): true with the code in `*code` (0 when none),
// false when it cannot be read.
bool pending_error(SOCKET s, int* code);

// Accepts one connection on a listening socket; the new socket is blocking and is not inherited by
// programs this process starts. INVALID_SOCKET on failure (WSAGetLastError() then holds the code).
SOCKET accept_stream(SOCKET listener);

// Receives once from a stream socket (call it after a wait has found the socket readable): the
// count, 0 when the peer ended its sending side, or -1 (WSAGetLastError() then holds the code).
std::int64_t recv_stream(SOCKET s, std::uint8_t* buffer, int capacity);

// Sends on a stream socket, waiting for room as long as it takes: the count the system took, or
// -1 (WSAGetLastError() then holds the code). Never raises SIGPIPE.
std::int64_t send_stream(SOCKET s, const std::uint8_t* data, int length);

// Sends on a stream socket without waiting for room: the count the system took (possibly less than
// `length`), or -1 (WSAGetLastError() then holds the code; would_block() is true for it when there
// was no room at all). Never raises SIGPIPE.
std::int64_t send_stream_now(SOCKET s, const std::uint8_t* data, int length);

// Asks for a socket buffer of `bytes` (option SO_RCVBUF or SO_SNDBUF). Where the system grants
// less and the process is allowed to, asks again past the system limit. Outcome not reported.
void request_buffer_bytes(SOCKET s, int option, int bytes);

}  // namespace vt::sock
