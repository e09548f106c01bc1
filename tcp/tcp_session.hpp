#pragma once

// The TCP measurement exchange: the client that measures the application round-trip time and the
// goodput up and down against a server, and the server that answers it.
//
// Every connection carries one exchange and begins with a role byte from the client:
//   "P"  the client sends one probe byte per round, the server echoes each byte at once;
//   "U"  the client sends "U" and a big-endian u32 duration in ms, then 65536-byte blocks of zeros
//        for that duration, then ends its sending side; the server answers with a 16-byte reply
//        (u64 bytes received, u64 ns from the first to the last received chunk) and closes;
//   "D"  the client sends "D" and the duration; the server sends blocks for that duration, then
//        ends its sending side and closes.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "net/tcp_socket.hpp"

namespace vt {

inline constexpr std::uint8_t kTcpRoleProbe = 0x50;     // "P"
inline constexpr std::uint8_t kTcpRoleUpload = 0x55;    // "U"
inline constexpr std::uint8_t kTcpRoleDownload = 0x44;  // "D"
inline constexpr std::size_t kTcpBlockBytes = 65536;
inline constexpr std::size_t kTcpBulkHeaderBytes = 5;
inline constexpr std::size_t kTcpUploadReplyBytes = 16;

// The result of one client run. A phase whose flag is false measured nothing: its figures are 0
// because nothing filled them, not because the path carried nothing.
struct TcpResult {
  bool ok = false;              // rtt_samples, up_bytes or down_bytes above 0
  double up_mbps = 0.0;         // upload goodput as the server received it; 0 without its reply
  double down_mbps = 0.0;       // download goodput as the client received it
  double rtt_p50_ms = 0.0;      // median of the probe rounds, 0 without samples
  std::uint32_t rtt_samples = 0;
  std::uint64_t up_bytes = 0;   // the server's count from its reply; 0 without a reply
  std::uint64_t down_bytes = 0;
  std::uint32_t duration_ms = 0;  // the requested duration of each bulk exchange
  std::vector<double> up_series_mbps;    // the client's per-second send rates
  std::vector<double> down_series_mbps;  // the client's per-second receive rates
  bool rtt_measured = false;   // a probe echo came back, or no rounds were asked for
  bool up_measured = false;    // the server's upload reply came back
  bool down_measured = false;  // the download was asked for on a connection and its stream read
};

// Runs the three exchanges against the server at `host` and `port`, one connection after another,
// each connection tried for about 6 s. An empty `live_path` means no progress stream. Never fails:
// whatever goes wrong leaves the affected fields at 0 and empty and the phase's flag false.
TcpResult run_tcp_client(const std::string& host, std::uint16_t port, std::uint32_t duration_ms,
                         std::uint32_t rtt_rounds, const std::string& live_path);

// Serves connections of an already listening `listener` one at a time until `stop` is set. Every
// wait inside an exchange looks at `stop` at least every 200 ms and abandons the exchange once it
// is set, so the server returns within about a second whatever its client does.
void run_tcp_server(TcpListener& listener, const std::atomic<bool>& stop);

// The server's work on one accepted connection: reads the role byte and serves its exchange. The
// connection is left to the caller to close.
void serve_tcp_connection(TcpConn& conn, const std::atomic<bool>& stop);

// The longest a bulk exchange of `duration_ms` waits for data, or for room to send:
// duration + 5000 ms, computed in 64 bits and clamped to INT_MAX.
int bulk_wait_ms(std::uint32_t duration_ms);

// Wire pieces (big-endian).
std::uint32_t read_u32_be(const std::uint8_t* bytes);
std::uint64_t read_u64_be(const std::uint8_t* bytes);
std::array<std::uint8_t, kTcpBulkHeaderBytes> encode_bulk_header(std::uint8_t role, std::uint32_t duration_ms);
std::array<std::uint8_t, kTcpUploadReplyBytes> encode_upload_reply(std::uint64_t bytes, std::uint64_t elapsed_ns);

// One line of the progress stream (without its newline).
std::string tcp_progress_line(double t_s, double up_mbps, double down_mbps, double rtt_ms);

// The progress stream path of a client run: `live_option` when not empty, otherwise from the
// value of VT_TCP_LIVE (null when unset): unset or "0" none, "1" tcp_progress.ndjson in the
// directory of `out_path`, anything else the value itself.
std::string tcp_live_path(const std::string& live_option, const char* env_value, const std::string& out_path);

}  // namespace vt
