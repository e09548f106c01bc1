#include "tcp/tcp_session.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "analytics/clock.hpp"
#include "analytics/number_text.hpp"
#include "analytics/quantile.hpp"
#include "analytics/saturating.hpp"
#include "tcp/tcp_throughput.hpp"

namespace vt {

namespace {

constexpr std::uint64_t kNsPerMs = 1'000'000;
constexpr int kSliceMs = 200;             // longest single wait inside an exchange
constexpr int kAcceptWaitMs = 200;
constexpr int kHeaderWaitMs = 5000;       // server: role byte and each part of the duration
constexpr int kEchoWaitMs = 10000;        // server: next probe byte; also its send bound
constexpr int kProbeWaitMs = 5000;        // client: the echo of one probe byte
constexpr int kConnectTimeoutMs = 2000;
constexpr std::uint64_t kConnectRetryNs = 6'000'000'000;
constexpr auto kConnectPause = std::chrono::milliseconds(150);
constexpr std::uint8_t kFirstProbeByte = 0x07;
constexpr std::uint64_t kSeriesIntervalNs = 999'999'999;  // a value once more than this has passed
constexpr std::uint64_t kSeriesTailNs = 499'999'999;      // the last, partial interval counts above this
constexpr auto kLivePeriod = std::chrono::milliseconds(200);
constexpr std::uint64_t kMaxWaitMs = INT_MAX;

using RateCallback = std::function<void(double)>;

// What ends an exchange from outside, and how long its sends may make no progress.
struct ExchangeLimits {
  const std::atomic<bool>* stop = nullptr;  // null: nothing stops the exchange from outside
  int stall_ms = INT_MAX;                   // a send that moves no byte this long fails
};

bool stop_requested(const ExchangeLimits& limits) { return limits.stop != nullptr && limits.stop->load(); }

// One receive that waits up to `timeout_ms` (not negative) for data, in slices of at most 200 ms,
// and gives up (-2, as on a timeout) once the stop flag is set. Otherwise as TcpConn::recv.
std::int64_t recv_within(TcpConn& conn, std::uint8_t* buffer, std::uint64_t capacity, int timeout_ms,
                         const ExchangeLimits& limits) {
  const std::uint64_t limit_ms = static_cast<std::uint64_t>(std::max(timeout_ms, 0));
  std::uint64_t waited_ms = 0;
  for (;;) {
    if (stop_requested(limits)) return -2;
    const int slice = static_cast<int>(std::min<std::uint64_t>(kSliceMs, limit_ms - waited_ms));
    const std::int64_t received = conn.recv(buffer, capacity, slice);
    if (received != -2) return received;
    waited_ms += static_cast<std::uint64_t>(slice);
    if (waited_ms >= limit_ms) return -2;
  }
}

// How a bounded send ended.
enum class SendEnd {
  kSent,       // every byte went out
  kFailed,     // a send failed: the connection broke
  kAbandoned,  // no byte went out for the limits' stall time, or the stop flag was set
};

// Sends the whole buffer, waiting for room in slices of at most 200 ms, until every byte is out,
// a send fails, no byte goes out for the limits' stall time, or the stop flag is set.
SendEnd send_within(TcpConn& conn, const std::uint8_t* data, std::uint64_t length, const ExchangeLimits& limits) {
  const std::uint64_t stall_ms = static_cast<std::uint64_t>(std::max(limits.stall_ms, 0));
  std::uint64_t idle_ms = 0;
  while (length > 0) {
    if (stop_requested(limits) || idle_ms >= stall_ms) return SendEnd::kAbandoned;
    const int slice = static_cast<int>(std::min<std::uint64_t>(kSliceMs, stall_ms - idle_ms));
    const std::int64_t sent = conn.send_some(data, length, slice);
    if (sent == -2) {
      idle_ms += static_cast<std::uint64_t>(slice);
      continue;
    }
    if (sent <= 0) return SendEnd::kFailed;
    data += sent;
    length -= std::min(static_cast<std::uint64_t>(sent), length);
    idle_ms = 0;
  }
  return SendEnd::kSent;
}

// The per-second series of a bulk exchange: bytes counted since the interval began, and a value
// (appended to the series, handed to the callback) once more than a second has passed.
class RateSeries {
 public:
  RateSeries(std::vector<double>* series, const RateCallback& callback) : series_(series), callback_(callback) {}

  void restart(std::uint64_t now_ns) {
    start_ns_ = now_ns;
    bytes_ = 0;
  }

  void add(std::uint64_t bytes) { bytes_ = sat_add(bytes_, bytes); }

  // After each block: a value when more than a second has passed.
  void tick(std::uint64_t now_ns) {
    if (active() && now_ns - start_ns_ > kSeriesIntervalNs) emit(now_ns);
  }

  // After the last block: a value for what is left when it spans more than half a second.
  void finish(std::uint64_t now_ns) {
    if (active() && bytes_ > 0 && now_ns - start_ns_ > kSeriesTailNs) emit(now_ns);
  }

 private:
  bool active() const { return series_ != nullptr || static_cast<bool>(callback_); }

  void emit(std::uint64_t now_ns) {
    const double value = goodput_mbps(bytes_, now_ns - start_ns_);
    if (series_ != nullptr) series_->push_back(value);
    if (callback_) callback_(value);
    restart(now_ns);
  }

  std::vector<double>* series_;
  const RateCallback& callback_;
  std::uint64_t start_ns_ = 0;
  std::uint64_t bytes_ = 0;
};

// Sends 65536-byte blocks of zeros for `duration_ms`, then ends the sending side. kSent when the
// duration passed; otherwise how the block that ended it early went.
SendEnd blast(TcpConn& conn, std::uint32_t duration_ms, std::vector<double>* series, const RateCallback& callback,
              const ExchangeLimits& limits) {
  const std::vector<std::uint8_t> block(kTcpBlockBytes, 0);
  const std::uint64_t start = Clock::steady_now_ns();
  const std::uint64_t deadline = start + static_cast<std::uint64_t>(duration_ms) * kNsPerMs;
  RateSeries rates(series, callback);
  rates.restart(start);
  std::uint64_t now = start;
  SendEnd end = SendEnd::kSent;
  while (now < deadline) {
    end = send_within(conn, block.data(), block.size(), limits);
    if (end != SendEnd::kSent) break;
    now = Clock::steady_now_ns();
    rates.add(block.size());
    rates.tick(now);
  }
  rates.finish(now);
  conn.shutdown_write();
  return end;
}

// Receives until the stream ends, the stop flag is set or no data comes for `timeout_ms`, and
// counts: the bytes, and the time from the first to the last arrival.
void drain_count(TcpConn& conn, int timeout_ms, std::uint64_t* byte_count, std::uint64_t* elapsed_ns,
                 std::vector<double>* series, const RateCallback& callback, const ExchangeLimits& limits) {
  std::vector<std::uint8_t> buffer(kTcpBlockBytes);
  RateSeries rates(series, callback);
  std::uint64_t total = 0;
  std::uint64_t first_arrival = 0;
  std::uint64_t last_arrival = 0;
  bool arrived = false;
  for (;;) {
    const std::int64_t received = recv_within(conn, buffer.data(), buffer.size(), timeout_ms, limits);
    if (received <= 0) break;
    const std::uint64_t now = Clock::steady_now_ns();
    const auto count = static_cast<std::uint64_t>(received);
    total = sat_add(total, count);
    last_arrival = now;
    if (!arrived) {
      arrived = true;
      first_arrival = now;
      rates.restart(now);
      rates.add(count);
    } else {
      rates.add(count);
      rates.tick(now);
    }
  }
  if (arrived) rates.finish(last_arrival);
  *byte_count = total;
  *elapsed_ns = last_arrival - first_arrival;
}

// ---- server ----

// Reads the big-endian duration that follows a bulk role byte.
bool read_duration(TcpConn& conn, const ExchangeLimits& limits, std::uint32_t* duration_ms) {
  std::array<std::uint8_t, 4> bytes{};
  std::size_t have = 0;
  while (have < bytes.size()) {
    const std::int64_t received = recv_within(conn, bytes.data() + have, bytes.size() - have, kHeaderWaitMs, limits);
    if (received <= 0) return false;
    have += static_cast<std::size_t>(received);
  }
  *duration_ms = read_u32_be(bytes.data());
  return true;
}

void serve_probe(TcpConn& conn, const std::atomic<bool>& stop) {
  const ExchangeLimits limits{&stop, kEchoWaitMs};
  conn.set_nodelay(true);
  std::uint8_t byte = 0;
  while (recv_within(conn, &byte, 1, kEchoWaitMs, limits) > 0) {
    if (send_within(conn, &byte, 1, limits) != SendEnd::kSent) return;
  }
}

void serve_upload(TcpConn& conn, const std::atomic<bool>& stop) {
  ExchangeLimits limits{&stop, kHeaderWaitMs};
  std::uint32_t duration_ms = 0;
  if (!read_duration(conn, limits, &duration_ms)) return;
  limits.stall_ms = bulk_wait_ms(duration_ms);
  std::uint64_t bytes = 0;
  std::uint64_t elapsed_ns = 0;
  drain_count(conn, limits.stall_ms, &bytes, &elapsed_ns, nullptr, RateCallback(), limits);
  if (stop_requested(limits)) return;
  const auto reply = encode_upload_reply(bytes, elapsed_ns);
  send_within(conn, reply.data(), reply.size(), limits);  // a lost reply is the client's to see
}

void serve_download(TcpConn& conn, const std::atomic<bool>& stop) {
  ExchangeLimits limits{&stop, kHeaderWaitMs};
  std::uint32_t duration_ms = 0;
  if (!read_duration(conn, limits, &duration_ms)) return;
  limits.stall_ms = bulk_wait_ms(duration_ms);
  blast(conn, duration_ms, nullptr, RateCallback(), limits);
}

// ---- client ----

// The live progress writer of one client run: a thread that writes a line whenever a new upload
// or download value has come since its last look, every 200 ms.
class TcpLiveSink {
 public:
  explicit TcpLiveSink(std::string path) : path_(std::move(path)), start_ns_(Clock::steady_now_ns()) {}
  ~TcpLiveSink() { stop(); }
  TcpLiveSink(const TcpLiveSink&) = delete;
  TcpLiveSink& operator=(const TcpLiveSink&) = delete;

  void start() { thread_ = std::thread([this] { run(); }); }

  void stop() {
    stop_requested_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  void publish_up(double mbps) {
    up_.store(mbps);
    updates_.fetch_add(1);
  }

  void publish_down(double mbps) {
    down_.store(mbps);
    updates_.fetch_add(1);
  }

  void set_rtt(double ms) { rtt_.store(ms); }

 private:
  void run() {
    std::ofstream out;
    try {
      out.open(path_, std::ios::out | std::ios::trunc | std::ios::binary);
    } catch (const std::bad_alloc&) {
      return;  // no memory for the stream's buffer: no progress lines, the run goes on
    }
    if (!out.is_open()) return;
    std::uint64_t last = 0;
    while (!stop_requested_.load()) {
      std::this_thread::sleep_for(kLivePeriod);
      const std::uint64_t count = updates_.load();
      if (count != last) write_line(out);
      last = count;
    }
    if (updates_.load() != last) write_line(out);
  }

  void write_line(std::ofstream& out) const {
    const double t_s = static_cast<double>(Clock::steady_now_ns() - start_ns_) / 1e9;
    try {
      out << tcp_progress_line(t_s, up_.load(), down_.load(), rtt_.load()) << '\n';
      out.flush();
    } catch (const std::bad_alloc&) {
      // No memory to make this line: it is skipped, the next one carries the values then.
    }
  }

  std::string path_;
  std::uint64_t start_ns_;
  std::atomic<double> up_{0.0};
  std::atomic<double> down_{0.0};
  std::atomic<double> rtt_{0.0};
  std::atomic<std::uint64_t> updates_{0};
  std::atomic<bool> stop_requested_{false};
  std::thread thread_;
};

// Connects for one phase: 2-second attempts 150 ms apart until one succeeds or 6 s have passed.
std::unique_ptr<TcpConn> connect_with_retries(const std::string& host, std::uint16_t port) {
  const std::uint64_t phase_start = Clock::steady_now_ns();
  for (;;) {
    auto conn = tcp_connect(host, port, kConnectTimeoutMs);
    if (conn) return conn;
    if (Clock::steady_now_ns() >= phase_start + kConnectRetryNs) return nullptr;
    std::this_thread::sleep_for(kConnectPause);
  }
}

// Round-trip times in ms of up to `rounds` one-byte echoes; ends at the first failed round.
std::vector<double> probe_rounds(TcpConn& conn, std::uint32_t rounds) {
  std::vector<double> samples;
  std::uint8_t probe = kFirstProbeByte;
  for (std::uint32_t round = 0; round < rounds; ++round) {
    const std::uint64_t t0 = Clock::steady_now_ns();
    if (!conn.send_all(&probe, 1)) break;
    if (conn.recv(&probe, 1, kProbeWaitMs) <= 0) break;
    samples.push_back(static_cast<double>(Clock::steady_now_ns() - t0) / 1e6);
  }
  return samples;
}

void probe_phase(const std::string& host, std::uint16_t port, std::uint32_t rounds, TcpResult* result) {
  result->rtt_measured = rounds == 0;  // no rounds asked for leaves nothing unmeasured
  auto conn = connect_with_retries(host, port);
  if (!conn) return;
  conn->set_nodelay(true);
  const std::uint8_t role = kTcpRoleProbe;
  if (conn->send_all(&role, 1)) {
    const std::vector<double> samples = probe_rounds(*conn, rounds);
    if (!samples.empty()) {
      result->rtt_p50_ms = quantile(samples, 0.5);
      result->rtt_samples = saturate32(samples.size());
      result->rtt_measured = true;
    }
  }
  conn->close();
}

// Reads the server's 16-byte reply to an upload; false when it does not come whole.
bool read_upload_reply(TcpConn& conn, int timeout_ms, std::uint64_t* bytes, std::uint64_t* elapsed_ns) {
  std::array<std::uint8_t, kTcpUploadReplyBytes> reply{};
  std::size_t have = 0;
  while (have < reply.size()) {
    const std::int64_t received = conn.recv(reply.data() + have, reply.size() - have, timeout_ms);
    if (received <= 0) return false;
    have += static_cast<std::size_t>(received);
  }
  *bytes = read_u64_be(reply.data());
  *elapsed_ns = read_u64_be(reply.data() + 8);
  return true;
}

void upload_phase(const std::string& host, std::uint16_t port, std::uint32_t duration_ms,
                  const RateCallback& callback, TcpResult* result) {
  auto conn = connect_with_retries(host, port);
  if (!conn) return;
  const auto header = encode_bulk_header(kTcpRoleUpload, duration_ms);
  if (conn->send_all(header.data(), header.size())) {
    const ExchangeLimits limits{nullptr, bulk_wait_ms(duration_ms)};
    std::uint64_t bytes = 0;
    std::uint64_t elapsed_ns = 0;
    // A peer that took nothing for the wait bound has no reply to wait for: the phase ends there.
    // A broken connection may still hold one: the server can answer and reset while the client is
    // still sending, and its reply is then read as after a whole blast.
    const SendEnd end = blast(*conn, duration_ms, &result->up_series_mbps, callback, limits);
    if (end != SendEnd::kAbandoned && read_upload_reply(*conn, limits.stall_ms, &bytes, &elapsed_ns)) {
      result->up_bytes = bytes;
      result->up_mbps = goodput_mbps(bytes, elapsed_ns);
      result->up_measured = true;
    }
  }
  conn->close();
}

void download_phase(const std::string& host, std::uint16_t port, std::uint32_t duration_ms,
                    const RateCallback& callback, TcpResult* result) {
  auto conn = connect_with_retries(host, port);
  if (!conn) return;
  const auto header = encode_bulk_header(kTcpRoleDownload, duration_ms);
  if (conn->send_all(header.data(), header.size())) {
    const ExchangeLimits limits{nullptr, bulk_wait_ms(duration_ms)};
    std::uint64_t bytes = 0;
    std::uint64_t elapsed_ns = 0;
    drain_count(*conn, limits.stall_ms, &bytes, &elapsed_ns, &result->down_series_mbps, callback, limits);
    result->down_bytes = bytes;
    result->down_mbps = goodput_mbps(bytes, elapsed_ns);
    result->down_measured = true;
  }
  conn->close();
}

}  // namespace

int bulk_wait_ms(std::uint32_t duration_ms) {
  return static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(duration_ms) + 5000, kMaxWaitMs));
}

std::uint32_t read_u32_be(const std::uint8_t* bytes) {
  return (static_cast<std::uint32_t>(bytes[0]) << 24) | (static_cast<std::uint32_t>(bytes[1]) << 16) |
         (static_cast<std::uint32_t>(bytes[2]) << 8) | static_cast<std::uint32_t>(bytes[3]);
}

std::uint64_t read_u64_be(const std::uint8_t* bytes) {
  return (static_cast<std::uint64_t>(read_u32_be(bytes)) << 32) | read_u32_be(bytes + 4);
}

std::array<std::uint8_t, kTcpBulkHeaderBytes> encode_bulk_header(std::uint8_t role, std::uint32_t duration_ms) {
  return {role, static_cast<std::uint8_t>(duration_ms >> 24), static_cast<std::uint8_t>(duration_ms >> 16),
          static_cast<std::uint8_t>(duration_ms >> 8), static_cast<std::uint8_t>(duration_ms)};
}

std::array<std::uint8_t, kTcpUploadReplyBytes> encode_upload_reply(std::uint64_t bytes, std::uint64_t elapsed_ns) {
  std::array<std::uint8_t, kTcpUploadReplyBytes> reply{};
  for (int i = 0; i < 8; ++i) {
    reply[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bytes >> (56 - 8 * i));
    reply[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(elapsed_ns >> (56 - 8 * i));
  }
  return reply;
}

std::string tcp_progress_line(double t_s, double up_mbps, double down_mbps, double rtt_ms) {
  return std::string("{\"schema\":\"vantorel.tcp_progress.v1\",\"type\":\"tcp_progress\"") +
         ",\"t_s\":" + number_text(t_s) + ",\"up_mbps\":" + number_text(up_mbps) +
         ",\"down_mbps\":" + number_text(down_mbps) + ",\"rtt_ms\":" + number_text(rtt_ms) + "}";
}

std::string tcp_live_path(const std::string& live_option, const char* env_value, const std::string& out_path) {
  if (!live_option.empty()) return live_option;
  if (env_value == nullptr) return "";
  const std::string value(env_value);
  if (value == "0") return "";
  if (value != "1") return value;
#if defined(_WIN32)
  const char* const separators = "/\\";
#else
  const char* const separators = "/";  // a backslash is an ordinary file name character here
#endif
  const auto last = out_path.find_last_of(separators);
  const std::string directory = last == std::string::npos ? std::string() : out_path.substr(0, last + 1);
  return directory + "tcp_progress.ndjson";
}

TcpResult run_tcp_client(const std::string& host, std::uint16_t port, std::uint32_t duration_ms,
                         std::uint32_t rtt_rounds, const std::string& live_path) {
  TcpResult result;
  result.duration_ms = duration_ms;

  std::unique_ptr<TcpLiveSink> sink;
  RateCallback on_up;
  RateCallback on_down;
  if (!live_path.empty()) {
    sink = std::make_unique<TcpLiveSink>(live_path);
    sink->start();
    on_up = [&sink](double mbps) { sink->publish_up(mbps); };
    on_down = [&sink](double mbps) { sink->publish_down(mbps); };
  }

  probe_phase(host, port, rtt_rounds, &result);
  if (sink && result.rtt_samples > 0) sink->set_rtt(result.rtt_p50_ms);
  upload_phase(host, port, duration_ms, on_up, &result);
  download_phase(host, port, duration_ms, on_down, &result);
  if (sink) sink->stop();

  result.ok = result.rtt_samples > 0 || result.up_bytes > 0 || result.down_bytes > 0;
  return result;
}

void run_tcp_server(TcpListener& listener, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    auto conn = listener.accept(kAcceptWaitMs);
    if (conn) serve_tcp_connection(*conn, stop);
  }
}

void serve_tcp_connection(TcpConn& conn, const std::atomic<bool>& stop) {
  const ExchangeLimits limits{&stop, kHeaderWaitMs};
  std::uint8_t role = 0;
  if (recv_within(conn, &role, 1, kHeaderWaitMs, limits) <= 0) return;
  switch (role) {
    case kTcpRoleProbe:
      serve_probe(conn, stop);
      break;
    case kTcpRoleUpload:
      serve_upload(conn, stop);
      break;
    case kTcpRoleDownload:
      serve_download(conn, stop);
      break;
    default:
      break;  // an unknown role gets no answer
  }
}

}  // namespace vt
