/*
 * Puts the BSD socket calls and the Winsock calls behind one set of functions, so that callers get
 * the same results on both platforms. On POSIX, the stream and send calls retry when a signal
 * interrupts them before any byte has moved. The datagram receive never blocks, and it turns an
 * interruption into EAGAIN so that the caller's readiness wait runs again. Readiness waits go
 * through wait_for, which uses select on Windows and poll elsewhere; both return the ready count,
 * 0 on time-out and -1 on failure. Failures return -1 and leave their code in errno or in the
 * Winsock last error, which would_block classifies.
 */
#include "net/socket_platform.hpp"

#include <chrono>
#include <climits>
#include <cstring>

#if !defined(_WIN32)
#include <poll.h>
#include <sys/uio.h>
#endif

namespace vt::sock {

namespace {

#if defined(_WIN32)

int wait_for(SOCKET s, bool write, int timeout_ms) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval limit{};
  timeval* limit_ptr = nullptr;
  // Splits the milliseconds into seconds and microseconds: 2500 ms gives 2 s and 500000 us. A
  // negative timeout leaves limit_ptr null, so select waits until the socket is ready.
  if (timeout_ms >= 0) {
    limit.tv_sec = timeout_ms / 1000;
    limit.tv_usec = (timeout_ms % 1000) * 1000;
    limit_ptr = &limit;
  }
  const int ready = write ? ::select(0, nullptr, &set, nullptr, limit_ptr)
                          : ::select(0, &set, nullptr, nullptr, limit_ptr);
  // Winsock ignores select's first argument. A time-out (0) or SOCKET_ERROR is passed up
  // unchanged, and a positive count counts only if this socket is the one marked.
  if (ready <= 0) return ready;
  return FD_ISSET(s, &set) ? ready : 0;
}

#else

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, rounded up so that a wait never ends early.
int remaining_ms(Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  // poll takes an int, so the wait is clamped at INT_MAX. A deadline already passed gives 0, which
  // makes the next poll a check that does not wait.
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

int wait_for(SOCKET s, bool write, int timeout_ms) {
  if (s == INVALID_SOCKET) {
    errno = EBADF;  // as select does on Windows, instead of poll's silent skip of the entry
    return -1;
  }
  // The deadline is fixed before the first poll, so an EINTR retry waits only for what is left
  // instead of the full timeout. A negative timeout waits without end and never looks at the
  // deadline.
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  int wait_ms = timeout_ms < 0 ? -1 : timeout_ms;
  for (;;) {
    pollfd entry{};
    entry.fd = s;
    entry.events = write ? POLLOUT : POLLIN;
    const int ready = ::poll(&entry, 1, wait_ms);
    if (ready < 0) {
      if (errno != EINTR) return -1;
      // Interrupted by a signal: wait again for the time that remains.
      if (timeout_ms >= 0) wait_ms = remaining_ms(deadline);
      continue;
    }
    if (ready == 0) return 0;
    // poll reports an invalid descriptor through revents instead of failing, so it is turned into
    // -1 with EBADF to match select. POLLERR or POLLHUP still come back as ready.
    if (entry.revents & POLLNVAL) {
      errno = EBADF;
      return -1;
    }
    return ready;
  }
}

#endif

}  // namespace

// A numeric dotted-quad host is taken as it stands, with no lookup. Any other host goes to
// getaddrinfo, limited to IPv4 and to socket_type. The family and port are set before either path
// runs.
bool resolve_ipv4(const std::string& host, std::uint16_t port, int socket_type, sockaddr_in* address) {
  std::memset(address, 0, sizeof(*address));
  address->sin_family = AF_INET;
  address->sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address->sin_addr) == 1) return true;

  addrinfo hints{};
  hints.ai_flags = 0;
  hints.ai_family = AF_INET;
  hints.ai_socktype = socket_type;
  hints.ai_protocol = 0;
  addrinfo* results = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0 || results == nullptr) {
    if (results != nullptr) ::freeaddrinfo(results);
    return false;
  }
  // Only the first result is used. Its port is not used: no service was passed to getaddrinfo, so
  // the port set above stays.
  address->sin_addr = reinterpret_cast<const sockaddr_in*>(results->ai_addr)->sin_addr;
  ::freeaddrinfo(results);
  return true;
}

int wait_readable(SOCKET s, int timeout_ms) { return wait_for(s, false, timeout_ms); }

int wait_writable(SOCKET s, int timeout_ms) { return wait_for(s, true, timeout_ms); }

#if defined(_WIN32)

bool would_block(int code) { return code == WSAEWOULDBLOCK; }

int set_int_option(SOCKET s, int level, int option, int value) {
  return ::setsockopt(s, level, option, reinterpret_cast<const char*>(&value), static_cast<int>(sizeof(value)));
}

// Returns false and leaves *code untouched when SO_ERROR cannot be read. Otherwise it stores the
// socket's pending error, which is 0 when there is none.
bool pending_error(SOCKET s, int* code) {
  int value = 0;
  int len = static_cast<int>(sizeof(value));
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&value), &len) != 0) return false;
  *code = value;
  return true;
}

SOCKET accept_stream(SOCKET listener) { return ::accept(listener, nullptr, nullptr); }

// A return of 0 means that the peer has closed the stream.
std::int64_t recv_stream(SOCKET s, std::uint8_t* buffer, int capacity) {
  const int n = ::recv(s, reinterpret_cast<char*>(buffer), capacity, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

std::int64_t send_stream(SOCKET s, const std::uint8_t* data, int length) {
  const int n = ::send(s, reinterpret_cast<const char*>(data), length, kSendFlags);
  return n == SOCKET_ERROR ? -1 : n;
}

std::int64_t send_stream_now(SOCKET s, const std::uint8_t* data, int length) {
  // Winsock has no per-call "do not wait": switch the socket to non-blocking mode for this send.
  unsigned long on = 1;
  if (ioctlsocket(s, FIONBIO, &on) != 0) return -1;
  const int n = ::send(s, reinterpret_cast<const char*>(data), length, kSendFlags);
  // The error code is saved before the ioctlsocket call that follows, which could overwrite it. It
  // is restored afterwards so that the caller sees the send's own error.
  const int code = WSAGetLastError();
  unsigned long off = 0;
  // The socket is switched back to blocking mode even when the send failed, and a failure of this
  // switch is not reported.
  ioctlsocket(s, FIONBIO, &off);
  WSASetLastError(code);
  return n == SOCKET_ERROR ? -1 : n;
}

// Winsock fails a datagram larger than capacity with WSAEMSGSIZE and drops its rest; the POSIX
// version reproduces this.
std::int64_t recv_datagram(SOCKET s, std::uint8_t* buffer, int capacity, sockaddr_in* source) {
  int source_len = static_cast<int>(sizeof(*source));
  const int n = ::recvfrom(s, reinterpret_cast<char*>(buffer), capacity, 0,
                           reinterpret_cast<sockaddr*>(source), &source_len);
  return n == SOCKET_ERROR ? -1 : n;
}

std::int64_t send_datagram(SOCKET s, const std::uint8_t* data, int length, const sockaddr_in& destination) {
  const int n = ::sendto(s, reinterpret_cast<const char*>(data), length, 0,
                         reinterpret_cast<const sockaddr*>(&destination), static_cast<int>(sizeof(destination)));
  return n == SOCKET_ERROR ? -1 : n;
}

void request_buffer_bytes(SOCKET s, int option, int bytes) {
  ::setsockopt(s, SOL_SOCKET, option, reinterpret_cast<const char*>(&bytes), static_cast<int>(sizeof(bytes)));
  int granted = 0;
  int len = static_cast<int>(sizeof(granted));
  ::getsockopt(s, SOL_SOCKET, option, reinterpret_cast<char*>(&granted), &len);
}

#else

// POSIX lets a non-blocking call that would have to wait report either EAGAIN or EWOULDBLOCK, so
// both are accepted.
bool would_block(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

int set_int_option(SOCKET s, int level, int option, int value) {
  return ::setsockopt(s, level, option, &value, sizeof(value));
}

bool pending_error(SOCKET s, int* code) {
  int value = 0;
  socklen_t len = sizeof(value);
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &value, &len) != 0) return false;
  *code = value;
  return true;
}

SOCKET accept_stream(SOCKET listener) {
  for (;;) {
    // SOCK_CLOEXEC keeps accepted sockets out of programs started through exec. The peer's address
    // is not collected.
    const SOCKET s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (s == INVALID_SOCKET && errno == EINTR) continue;  // interrupted before a connection was taken
    return s;
  }
}

std::int64_t recv_stream(SOCKET s, std::uint8_t* buffer, int capacity) {
  for (;;) {
    const ssize_t n = ::recv(s, buffer, static_cast<std::size_t>(capacity), 0);
    if (n < 0 && errno == EINTR) continue;  // interrupted before anything was taken
    return n < 0 ? -1 : static_cast<std::int64_t>(n);
  }
}

std::int64_t send_stream(SOCKET s, const std::uint8_t* data, int length) {
  for (;;) {
    const ssize_t n = ::send(s, data, static_cast<std::size_t>(length), kSendFlags);
    if (n < 0 && errno == EINTR) continue;  // interrupted before anything was sent
    return n < 0 ? -1 : static_cast<std::int64_t>(n);
  }
}

std::int64_t send_stream_now(SOCKET s, const std::uint8_t* data, int length) {
  for (;;) {
    // MSG_DONTWAIT makes only this one call non-blocking and leaves the socket's mode alone,
    // unlike the Windows version, which has to toggle the mode.
    const ssize_t n = ::send(s, data, static_cast<std::size_t>(length), kSendFlags | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;  // interrupted before anything was sent
    return n < 0 ? -1 : static_cast<std::int64_t>(n);
  }
}

std::int64_t recv_datagram(SOCKET s, std::uint8_t* buffer, int capacity, sockaddr_in* source) {
  iovec part{};
  part.iov_base = buffer;
  part.iov_len = static_cast<std::size_t>(capacity);
  msghdr message{};
  message.msg_name = source;
  // msg_namelen tells the kernel how much room source has for the sender's address.
  message.msg_namelen = sizeof(*source);
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  // recvmsg is used instead of recvfrom because its msg_flags reveal truncation. With MSG_DONTWAIT
  // an empty queue gives -1 with EAGAIN instead of a wait.
  const ssize_t n = ::recvmsg(s, &message, MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EINTR) errno = EAGAIN;  // nothing taken: the caller waits again
    return -1;
  }
  if (message.msg_flags & MSG_TRUNC) {
    // As on Windows: a datagram that does not fit is a failed receive, and its rest is gone.
    errno = EMSGSIZE;
    return -1;
  }
  return static_cast<std::int64_t>(n);
}

std::int64_t send_datagram(SOCKET s, const std::uint8_t* data, int length, const sockaddr_in& destination) {
  if (destination.sin_addr.s_addr == htonl(INADDR_ANY)) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  for (;;) {
    const ssize_t n = ::sendto(s, data, static_cast<std::size_t>(length), kSendFlags,
                               reinterpret_cast<const sockaddr*>(&destination), sizeof(destination));
    if (n < 0 && errno == EINTR) continue;  // interrupted before anything was sent
    return n < 0 ? -1 : static_cast<std::int64_t>(n);
  }
}

void request_buffer_bytes(SOCKET s, int option, int bytes) {
  ::setsockopt(s, SOL_SOCKET, option, &bytes, sizeof(bytes));
  int granted = 0;
  socklen_t len = sizeof(granted);
  // If the size cannot be read back, no forcing is tried.
  if (::getsockopt(s, SOL_SOCKET, option, &granted, &len) != 0) return;
  // Linux reports twice the size it set aside; less than asked for means the system limit cut it.
#if defined(SO_RCVBUFFORCE) && defined(SO_SNDBUFFORCE)
  if (granted / 2 < bytes) {
    // For example, a request for 4 MiB under a 2 MiB limit reads back 4 MiB; half of that is below
    // the request, so the forcing option is tried. A full 4 MiB grant reads back 8 MiB and stops
    // before this point.
    const int force = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
    ::setsockopt(s, SOL_SOCKET, force, &bytes, sizeof(bytes));  // allowed only to privileged processes
  }
#endif
}

#endif

}  // namespace vt::sock
