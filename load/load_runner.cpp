#include "load/load_runner.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "analytics/clock.hpp"
#include "analytics/number_text.hpp"

namespace vt {

namespace {

// The progress sink the level runner feeds; null when no stream was asked for.
LoadLiveSink* g_load_live = nullptr;

constexpr std::uint64_t kDefaultRecvCapBytes = 268435456;  // 256 MiB: numbers up to 2^31
constexpr std::uint64_t kRecvBufferBytes = 65536;
constexpr std::int32_t kServeWaitMs = 100;
constexpr std::uint64_t kReplySpacingNs = 4999999;  // a paced reply needs more than this since the last
constexpr std::uint64_t kConfirmationsToHold = 8;
constexpr std::uint64_t kNewRunMaxSeq = 8;

// The receive cap from VT_LOAD_RECV_MAX_BYTES: unset, empty, no digits or out of range give
// 256 MiB; 0 means no cap.
std::uint64_t load_recv_cap_bytes() {
  const char* text = std::getenv("VT_LOAD_RECV_MAX_BYTES");
  if (text == nullptr || *text == '\0') return kDefaultRecvCapBytes;
  errno = 0;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || errno == ERANGE) return kDefaultRecvCapBytes;
  return static_cast<std::uint64_t>(value);
}

// Empties a set and gives its memory back; the cap stays.
void release(SeqBitset& set) {
  const std::uint64_t cap = set.max_bytes;
  set = SeqBitset{};
  set.max_bytes = cap;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Responder

bool LoadResponder::bind(const std::string& host, std::uint16_t port) {
  socket = make_udp_socket();
  const std::uint64_t cap = load_recv_cap_bytes();
  {
    std::lock_guard<std::mutex> lock(mutex);
    recv_cap = cap;
    received.max_bytes = cap;
    reordered.max_bytes = cap;
    duplicated.max_bytes = cap;
  }
  return socket->bind(host, port);
}

void LoadResponder::serve(const std::atomic<bool>& stop) {
  if (!socket) return;
  std::vector<std::uint8_t> buffer(kRecvBufferBytes, 0);
  std::uint64_t last_reply_ns = 0;
  std::string source;
  std::uint16_t source_port = 0;
  LoadPacket packet;
  while (!stop.load()) {
    const std::int64_t length = socket->recv_from(buffer.data(), buffer.size(), &source, &source_port, kServeWaitMs);
    if (length <= 0) continue;
    const auto bytes = static_cast<std::uint64_t>(length);
    if (!decode_load_packet(buffer.data(), bytes, &packet)) continue;
    const std::uint64_t arrival_ns = Clock::steady_now_ns();
    last_activity_ns.store(arrival_ns, std::memory_order_relaxed);
    if (packet.kind == kLoadKindCountQuery) {
      answer_count_query(packet, source, source_port, arrival_ns, bytes);
    } else {
      take_data_packet(packet, source, source_port, arrival_ns, bytes, &last_reply_ns);
    }
  }
}

void LoadResponder::answer_count_query(const LoadPacket& query, const std::string& source, std::uint16_t source_port,
                                       std::uint64_t arrival_ns, std::uint64_t datagram_bytes) {
  std::uint64_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (pinned_peer_ip.empty() || pinned_peer_ip != source) return;
    if (const LevelRecord* record = find_level_locked(query.level)) count = record->received.count;
    peer_bytes_received.fetch_add(datagram_bytes, std::memory_order_relaxed);
  }
  send_reply(query, count, source, source_port, arrival_ns);
}

void LoadResponder::take_data_packet(const LoadPacket& packet, const std::string& source, std::uint16_t source_port,
                                     std::uint64_t arrival_ns, std::uint64_t datagram_bytes,
                                     std::uint64_t* last_reply_ns) {
  maybe_reset_for_new_run(packet.level, packet.seq, source);
  bool accepted = false;
  const std::uint64_t count = record_forward(packet.level, packet.seq, source, &accepted);
  if (!accepted) return;
  last_peer_data_ns.store(arrival_ns, std::memory_order_relaxed);
  peer_bytes_received.fetch_add(datagram_bytes, std::memory_order_relaxed);
  if (arrival_ns - *last_reply_ns > kReplySpacingNs) {
    send_reply(packet, count, source, source_port, arrival_ns);
    *last_reply_ns = arrival_ns;
  }
}

void LoadResponder::send_reply(const LoadPacket& answered, std::uint64_t count, const std::string& dest_host,
                               std::uint16_t dest_port, std::uint64_t arrival_ns) {
  LoadPacket reply;
  reply.kind = kLoadKindReply;
  reply.seq = answered.seq;
  reply.echo_seq = answered.seq;
  reply.t_rx_ns = arrival_ns;
  reply.level = answered.level;
  reply.pad_len = 0;
  reply.count = count;
  reply.t_send_ns = Clock::steady_now_ns();
  std::uint8_t bytes[kLoadHeaderBytes];
  encode_load_header(reply, bytes);
  socket->send_to(bytes, sizeof bytes, dest_host, dest_port);
}

bool LoadResponder::admit_source_locked(const std::string& source) {
  if (pinned_peer_ip.empty()) {
    pinned_peer_ip = source;
    peer_confirmations = 1;
    peer_bytes_received.store(0, std::memory_order_relaxed);
    return true;
  }
  if (pinned_peer_ip == source) {
    if (peer_confirmations < kConfirmationsToHold) ++peer_confirmations;
    return true;
  }
  if (peer_confirmations < kConfirmationsToHold) {
    clear_locked();
    pinned_peer_ip = source;
    peer_confirmations = 1;
    peer_bytes_received.store(0, std::memory_order_relaxed);
    return true;
  }
  return false;
}

std::uint64_t LoadResponder::record_forward(std::uint16_t level, std::uint64_t seq, const std::string& source,
                                            bool* accepted) {
  std::lock_guard<std::mutex> lock(mutex);
  const bool admitted = admit_source_locked(source);
  if (accepted != nullptr) *accepted = admitted;
  if (!admitted) {
    const LevelRecord* record = find_level_locked(level);
    return record == nullptr ? 0 : record->received.count;
  }

  add_within_budget(received, seq);
  auto [it, created] = levels.try_emplace(level);
  LevelRecord& record = it->second;
  if (created) {
    record.received.max_bytes = recv_cap;
    record.reordered.max_bytes = recv_cap;
    record.duplicated.max_bytes = recv_cap;
  }
  ForwardStats& stats = record.stats;

  if (record.received.test(seq)) {
    ++stats.duplicate_count;
    add_within_budget(duplicated, seq);
    add_within_budget(record.duplicated, seq);
    return record.received.count;
  }

  const bool had_members = record.received.count != 0;
  add_within_budget(record.received, seq);
  if (level != 0 && !had_members && record.received.count != 0) ++levels_above_zero_with_members;
  if (stats.seen && seq < stats.highest_seq) {
    ++stats.reorder_count;
    const auto depth = static_cast<std::uint32_t>(stats.highest_seq - seq);
    if (depth > stats.reorder_depth_max) stats.reorder_depth_max = depth;
    add_within_budget(reordered, seq);
    add_within_budget(record.reordered, seq);
  }
  if (!stats.seen || seq > stats.highest_seq) stats.highest_seq = seq;
  stats.seen = true;
  return record.received.count;
}

void LoadResponder::add_within_budget(SeqBitset& set, std::uint64_t seq) {
  const std::uint64_t before = set.bytes.size();
  if (recv_cap != 0 && bitmap_seq_admitted(seq, set.count)) {
    const std::uint64_t needed = (seq - 1) / 8 + 1;
    // bitmap_bytes_used never passes recv_cap, so the room below cannot wrap.
    if (needed > before && needed - before > recv_cap - bitmap_bytes_used) {
      set.capped = true;
      return;
    }
  }
  set.set(seq);
  bitmap_bytes_used += set.bytes.size() - before;
}

void LoadResponder::maybe_reset_for_new_run(std::uint16_t level, std::uint64_t seq, const std::string& source) {
  if (level != 0 || seq > kNewRunMaxSeq) return;
  std::lock_guard<std::mutex> lock(mutex);
  if (!pinned_peer_ip.empty() && pinned_peer_ip == source && levels_above_zero_with_members != 0) clear_locked();
}

void LoadResponder::clear() {
  std::lock_guard<std::mutex> lock(mutex);
  clear_locked();
}

void LoadResponder::clear_locked() {
  release(received);
  release(reordered);
  release(duplicated);
  levels.clear();
  bitmap_bytes_used = 0;
  levels_above_zero_with_members = 0;
}

const LoadResponder::LevelRecord* LoadResponder::find_level_locked(std::uint16_t level) const {
  const auto it = levels.find(level);
  return it == levels.end() ? nullptr : &it->second;
}

std::vector<std::uint64_t> LoadResponder::received_seqs() const {
  std::lock_guard<std::mutex> lock(mutex);
  return received.to_seqs();
}

SeqBitset LoadResponder::received_bitset() const {
  std::lock_guard<std::mutex> lock(mutex);
  return received;
}

SeqBitset LoadResponder::reordered_bitset() const {
  std::lock_guard<std::mutex> lock(mutex);
  return reordered;
}

SeqBitset LoadResponder::duplicated_bitset() const {
  std::lock_guard<std::mutex> lock(mutex);
  return duplicated;
}

std::vector<std::uint64_t> LoadResponder::received_seqs_for_level(std::uint16_t level) const {
  std::lock_guard<std::mutex> lock(mutex);
  const LevelRecord* record = find_level_locked(level);
  return record == nullptr ? std::vector<std::uint64_t>{} : record->received.to_seqs();
}

std::uint64_t LoadResponder::received_count_for_level(std::uint16_t level) const {
  std::lock_guard<std::mutex> lock(mutex);
  const LevelRecord* record = find_level_locked(level);
  return record == nullptr ? 0 : record->received.count;
}

bool LoadResponder::received_capped_for_level(std::uint16_t level) const {
  std::lock_guard<std::mutex> lock(mutex);
  const LevelRecord* record = find_level_locked(level);
  return record != nullptr && record->received.capped;
}

std::string LoadResponder::received_base64_for_level(std::uint16_t level) const {
  std::lock_guard<std::mutex> lock(mutex);
  const LevelRecord* record = find_level_locked(level);
  return record == nullptr ? std::string() : record->received.to_base64();
}

std::string LoadResponder::reordered_base64_for_level(std::uint16_t level) const {
  std::lock_guard<std::mutex> lock(mutex);
  const LevelRecord* record = find_level_locked(level);
  return record == nullptr ? std::string() : record->reordered.to_base64();
}

std::string LoadResponder::duplicated_base64_for_level(std::uint16_t level) const {
  std::lock_guard<std::mutex> lock(mutex);
  const LevelRecord* record = find_level_locked(level);
  return record == nullptr ? std::string() : record->duplicated.to_base64();
}

std::uint64_t LoadResponder::reorder_count_for_level(std::uint16_t level) const {
  return forward_stats_for_level(level).reorder_count;
}

std::uint32_t LoadResponder::reorder_depth_max_for_level(std::uint16_t level) const {
  return forward_stats_for_level(level).reorder_depth_max;
}

std::uint64_t LoadResponder::duplicate_count_for_level(std::uint16_t level) const {
  return forward_stats_for_level(level).duplicate_count;
}

LoadResponder::ForwardStats LoadResponder::forward_stats_for_level(std::uint16_t level) const {
  std::lock_guard<std::mutex> lock(mutex);
  const LevelRecord* record = find_level_locked(level);
  return record == nullptr ? ForwardStats{} : record->stats;
}

std::string LoadResponder::peer_ip() const {
  std::lock_guard<std::mutex> lock(mutex);
  return pinned_peer_ip;
}

std::string LoadResponder::peer_ip_confirmed() const {
  std::lock_guard<std::mutex> lock(mutex);
  return peer_confirmations >= kConfirmationsToHold ? pinned_peer_ip : std::string();
}

std::uint64_t LoadResponder::recv_cap_bytes() const {
  std::lock_guard<std::mutex> lock(mutex);
  return recv_cap;
}

std::uint64_t LoadResponder::bitmap_bytes() const {
  std::lock_guard<std::mutex> lock(mutex);
  return bitmap_bytes_used;
}

// ---------------------------------------------------------------------------------------------
// Live progress stream

LiveLoadRow live_load_row(std::uint64_t sent_pkts, std::uint64_t recv_pkts, std::uint64_t sent_bytes,
                          std::uint64_t prev_sent_pkts, std::uint64_t prev_sent_bytes, double seconds) {
  if (!(seconds > 0.0)) seconds = 1.0;
  LiveLoadRow row;
  row.sent_pps = static_cast<double>(sent_pkts - prev_sent_pkts) / seconds;
  row.sent_mbps = static_cast<double>(sent_bytes - prev_sent_bytes) * 8.0 / 1000000.0 / seconds;
  double ratio = 0.0;
  if (sent_pkts != 0) {
    ratio = static_cast<double>(recv_pkts) / static_cast<double>(sent_pkts);
    if (ratio > 1.0) ratio = 1.0;
  }
  row.loss_pct = sent_pkts != 0 ? (1.0 - ratio) * 100.0 : 100.0;
  row.recv_pps = row.sent_pps * ratio;
  row.recv_mbps = row.sent_mbps * ratio;
  return row;
}

namespace {

std::string progress_line(double t_s, const LiveLoadRow& row) {
  std::string line = "{\"schema\":\"vantorel.load_progress.v1\",\"type\":\"load_progress\",\"t_s\":";
  line += number_text(t_s);
  line += ",\"sent_pps\":" + number_text(row.sent_pps);
  line += ",\"recv_pps\":" + number_text(row.recv_pps);
  line += ",\"sent_mbps\":" + number_text(row.sent_mbps);
  line += ",\"recv_mbps\":" + number_text(row.recv_mbps);
  line += ",\"rate_layer\":\"l1_wire\",\"loss_pct\":" + number_text(row.loss_pct);
  line += "}\n";
  return line;
}

}  // namespace

LoadLiveSink::LoadLiveSink(std::string path_text) : path(std::move(path_text)), start_ns(Clock::steady_now_ns()) {}

LoadLiveSink::~LoadLiveSink() { stop(); }

void LoadLiveSink::note_sent(std::uint32_t l1_bytes) {
  sent_pkts.fetch_add(1, std::memory_order_relaxed);
  sent_bytes.fetch_add(l1_bytes, std::memory_order_relaxed);
}

void LoadLiveSink::note_recv_pkts(std::uint64_t packets, std::uint64_t l1_bytes) {
  recv_pkts.fetch_add(packets, std::memory_order_relaxed);
  recv_bytes.fetch_add(l1_bytes, std::memory_order_relaxed);
}

void LoadLiveSink::start() { thread = std::thread([this] { run(); }); }

void LoadLiveSink::stop() {
  stop_requested.store(true);
  if (thread.joinable()) thread.join();
}

void LoadLiveSink::run() {
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return;
  std::uint64_t prev_ns = Clock::steady_now_ns();
  std::uint64_t prev_sent_pkts = 0;
  std::uint64_t prev_sent_bytes = 0;
  while (!stop_requested.load()) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::uint64_t now_ns = Clock::steady_now_ns();
    const std::uint64_t bytes = sent_bytes.load(std::memory_order_relaxed);
    const std::uint64_t recv = recv_pkts.load(std::memory_order_relaxed);
    const std::uint64_t pkts = sent_pkts.load(std::memory_order_relaxed);
    const LiveLoadRow row = live_load_row(pkts, recv, bytes, prev_sent_pkts, prev_sent_bytes,
                                          static_cast<double>(now_ns - prev_ns) / 1e9);
    const std::string line = progress_line(static_cast<double>(now_ns - start_ns) / 1e9, row);
    std::fwrite(line.data(), 1, line.size(), file);
    std::fflush(file);
    prev_ns = now_ns;
    prev_sent_pkts = pkts;
    prev_sent_bytes = bytes;
  }
  std::fclose(file);
}

void set_load_live_sink(LoadLiveSink* sink) { g_load_live = sink; }

}  // namespace vt
