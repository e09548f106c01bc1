/*
 * Runs both ends of a UDP load test. LoadResponder, on its serve thread, pins one peer, records
 * each sequence number in whole-run and per-level received, reordered and duplicated bitsets under
 * a shared byte budget, and sends paced replies that carry the level's received count. On the
 * sending side, run_load_level_udp drives one level through LevelRun in a fixed order: paced
 * sending while reading replies, a drain, then count queries; the last two rely on send_end_ns set
 * by the first. LevelRun feeds the global g_load_live sink, whose thread writes one JSON progress
 * line per second from atomic counters. bind must come before serve, which returns at once without
 * a socket.
 */
#include "load/load_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <utility>

#include "analytics/clock.hpp"
#include "analytics/number_text.hpp"
#include "analytics/saturating.hpp"
#include "load/pacer.hpp"
#include "load/twoway_rtt.hpp"

namespace vt {

namespace {

// The progress sink the level runner feeds; null when no stream was asked for.
LoadLiveSink* g_load_live = nullptr;

constexpr std::uint64_t kDefaultRecvCapBytes = 268435456;  // 256 MiB: numbers up to 2^31
// 64 KiB is larger than any UDP payload, so a received datagram is never cut short by the buffer.
constexpr std::uint64_t kRecvBufferBytes = 65536;
// The serve loop notices stop at latest one receive timeout, about 100 ms, after it is set.
constexpr std::int32_t kServeWaitMs = 100;
// Because the test is strictly greater, replies to data packets go out at most once per 5 ms,
// about 200 per second; count queries do not pass through this spacing.
constexpr std::uint64_t kReplySpacingNs = 4999999;  // a paced reply needs more than this since the last
// Once the pinned peer has 8 accepted packets, no other source can take over the responder; before
// that, a new source clears everything and is pinned instead.
constexpr std::uint64_t kConfirmationsToHold = 8;
// A pinned peer's level-0 packet numbered 8 or lower, after some higher level got members, starts
// a new run.
constexpr std::uint64_t kNewRunMaxSeq = 8;
// The bitmaps that can be given back (every level's but the final run's) grow in one run by at
// most this many times the budget in all, and by at least the floor whatever the budget: a small
// budget makes the levels of a legitimate session give their bitmaps back at every new level, and
// that session must not meet the bound. A regrowth zeroes at most the budget, so the floor costs
// little at a small one.
constexpr std::uint64_t kGrowthPerRunBudgets = 4;
// Worked bound: a 1 MiB budget gives 4 MiB, so the 64 MiB floor applies; the default 256 MiB
// budget gives 1 GiB.
constexpr std::uint64_t kGrowthPerRunFloorBytes = 67108864;  // 64 MiB

// The receive cap from VT_LOAD_RECV_MAX_BYTES: unset, empty, no digits or out of range give
// 256 MiB; 0 means no cap.
std::uint64_t load_recv_cap_bytes() {
  // Read again on every call: bind and each LevelRun take the value current at that moment.
  const char* text = std::getenv("VT_LOAD_RECV_MAX_BYTES");
  if (text == nullptr || *text == '\0') return kDefaultRecvCapBytes;
  errno = 0;
  char* end = nullptr;
  // Base 10; text after the digits is ignored, so "1000abc" gives 1000.
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || errno == ERANGE) return kDefaultRecvCapBytes;
  return static_cast<std::uint64_t>(value);
}

// Empties a set and gives its memory back; the cap stays.
void release(SeqBitset& set) {
  // The assignment replaces every member, count and capped flag included, so the cap is saved
  // first and put back.
  const std::uint64_t cap = set.max_bytes;
  set = SeqBitset{};
  set.max_bytes = cap;
}

// Gives the bitmap's memory back and returns its size; the count, the highest member, the cap and
// the capped flag stay.
std::uint64_t give_back(SeqBitset& set) {
  const std::uint64_t held = set.bytes.size();
  // Swapping with an empty vector frees the storage itself, which clear() would keep.
  std::vector<std::uint8_t>().swap(set.bytes);
  return held;
}

// Sums bitmap sizes, not capacities, which is the figure the budget accounting uses.
std::uint64_t bytes_held(const SeqBitset& a, const SeqBitset& b, const SeqBitset& c) {
  return a.bytes.size() + b.bytes.size() + c.bytes.size();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Responder

bool LoadResponder::bind(const std::string& host, std::uint16_t port) {
  // Each bind makes a new socket; the cap goes to the whole-run sets here and to each level's sets
  // when the level is created.
  socket = make_udp_socket();
  const std::uint64_t cap = load_recv_cap_bytes();
  {
    // Locked because accessors on other threads read these fields under the same mutex.
    std::lock_guard<std::mutex> lock(mutex);
    recv_cap = cap;
    received.max_bytes = cap;
    reordered.max_bytes = cap;
    duplicated.max_bytes = cap;
  }
  return socket->bind(host, port);
}

void LoadResponder::serve(const std::atomic<bool>& stop) {
  // Without a successful make_udp_socket call from bind there is nothing to read from.
  if (!socket) return;
  // One buffer serves every datagram for the life of the loop.
  std::vector<std::uint8_t> buffer(kRecvBufferBytes, 0);
  std::uint64_t last_reply_ns = 0;
  while (!stop.load()) {
    try {
      // Only std::bad_alloc is caught per datagram; any other exception leaves serve.
      serve_one_datagram(buffer, &last_reply_ns);
    } catch (const std::bad_alloc&) {
      // No memory for what this datagram needed: it is dropped, and the next one may find some.
    }
  }
}

void LoadResponder::serve_one_datagram(std::vector<std::uint8_t>& buffer, std::uint64_t* last_reply_ns) {
  std::string source;
  std::uint16_t source_port = 0;
  const std::int64_t length = socket->recv_from(buffer.data(), buffer.size(), &source, &source_port, kServeWaitMs);
  // A timeout or error gives zero or less, and the loop goes back to check stop.
  if (length <= 0) return;
  const auto bytes = static_cast<std::uint64_t>(length);
  LoadPacket packet;
  if (!decode_load_packet(buffer.data(), bytes, &packet)) return;
  const std::uint64_t arrival_ns = Clock::steady_now_ns();
  // Stamped for any decodable datagram, before the source is checked against the pinned peer.
  last_activity_ns.store(arrival_ns, std::memory_order_relaxed);
  // Every decoded packet that is not a count query is handled as data, whatever its kind.
  if (packet.kind == kLoadKindCountQuery) {
    answer_count_query(packet, source, source_port, arrival_ns, bytes);
  } else {
    take_data_packet(packet, source, source_port, arrival_ns, bytes, last_reply_ns);
  }
}

void LoadResponder::answer_count_query(const LoadPacket& query, const std::string& source, std::uint16_t source_port,
                                       std::uint64_t arrival_ns, std::uint64_t datagram_bytes) {
  std::uint64_t count = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // No peer pinned, or a different source, gets no answer at all; a level with no record is
    // answered with 0.
    if (pinned_peer_ip.empty() || pinned_peer_ip != source) return;
    if (const LevelRecord* record = find_level_locked(query.level)) count = record->received.count;
  }
  // Only this thread pins another peer, so the query still comes from the pinned one.
  peer_budget.on_received(datagram_bytes);
  // Query replies skip kReplySpacingNs, so each of the sender's five queries can be answered,
  // limited only by peer_budget.
  send_reply(query, count, source, source_port, arrival_ns);
}

void LoadResponder::take_data_packet(const LoadPacket& packet, const std::string& source, std::uint16_t source_port,
                                     std::uint64_t arrival_ns, std::uint64_t datagram_bytes,
                                     std::uint64_t* last_reply_ns) {
  // Checked before recording, so the first packet of a new run lands in cleared records.
  maybe_reset_for_new_run(packet.level, packet.seq, source);
  bool accepted = false;
  const std::uint64_t count = record_forward(packet.level, packet.seq, source, &accepted);
  // A refused source neither feeds peer_budget nor gets a reply.
  if (!accepted) return;
  last_peer_data_ns.store(arrival_ns, std::memory_order_relaxed);
  peer_budget.on_received(datagram_bytes);
  // last_reply_ns moves only when a reply really went out. With a reply at 0, a packet at 4.9 ms
  // gets none and one at 5.1 ms gets one; a reply refused by the budget leaves the next packet
  // free to try.
  if (arrival_ns - *last_reply_ns > kReplySpacingNs && send_reply(packet, count, source, source_port, arrival_ns)) {
    *last_reply_ns = arrival_ns;
  }
}

bool LoadResponder::send_reply(const LoadPacket& answered, std::uint64_t count, const std::string& dest_host,
                               std::uint16_t dest_port, std::uint64_t arrival_ns) {
  // The reply is header only, so that size is what the budget is asked for; on refusal nothing is
  // sent and false keeps last_reply_ns unchanged.
  if (!peer_budget.try_send(kLoadHeaderBytes)) return false;
  LoadPacket reply;
  reply.kind = kLoadKindReply;
  // seq and echo_seq both carry the answered number; t_rx_ns and t_send_ns let the sender take the
  // responder's holding time out of its round trip.
  reply.seq = answered.seq;
  reply.echo_seq = answered.seq;
  reply.t_rx_ns = arrival_ns;
  reply.level = answered.level;
  reply.pad_len = 0;
  reply.count = count;
  reply.t_send_ns = Clock::steady_now_ns();
  std::uint8_t bytes[kLoadHeaderBytes];
  encode_load_header(reply, bytes);
  // The send result is not checked: a reply the budget allowed counts as sent.
  socket->send_to(bytes, sizeof bytes, dest_host, dest_port);
  return true;
}

// Example: A is pinned with 3 packets and B arrives, so all records are cleared and B is pinned
// with 1; had A reached 8, B would be refused.
bool LoadResponder::admit_source_locked(const std::string& source) {
  if (pinned_peer_ip.empty()) {
    pinned_peer_ip = source;
    peer_confirmations = 1;
    // Each newly pinned peer starts with a fresh budget.
    peer_budget.restart();
    return true;
  }
  if (pinned_peer_ip == source) {
    if (peer_confirmations < kConfirmationsToHold) ++peer_confirmations;
    return true;
  }
  if (peer_confirmations < kConfirmationsToHold) {
    // Drops the earlier peer's records, but the once-only report flags stay as they were.
    clear_locked();
    pinned_peer_ip = source;
    peer_confirmations = 1;
    peer_budget.restart();
    return true;
  }
  return false;
}

std::uint64_t LoadResponder::record_forward(std::uint16_t level, std::uint64_t seq, const std::string& source,
                                            bool* accepted) {
  std::lock_guard<std::mutex> lock(mutex);
  // Admission comes first, so a refused packet touches no set or statistic.
  const bool admitted = admit_source_locked(source);
  if (accepted != nullptr) *accepted = admitted;
  if (!admitted) {
    const LevelRecord* record = find_level_locked(level);
    // take_data_packet drops this count when the packet is refused.
    return record == nullptr ? 0 : record->received.count;
  }

  LevelRecord& record = level_record_locked(level);
  // The whole-run set is updated before the duplicate test; for a duplicate the bit is already set
  // and nothing grows. A null owner exempts it from the growth bound.
  add_within_budget(received, seq, level, nullptr);
  ForwardStats& stats = record.stats;

  // Duplicates are judged within this level only, and they change neither the reorder figures nor
  // highest_seq.
  if (record.received.test(seq)) {
    ++stats.duplicate_count;
    add_within_budget(duplicated, seq, level, nullptr);
    add_within_budget(record.duplicated, seq, level, &record);
    return record.received.count;
  }

  const bool had_members = record.received.count != 0;
  add_within_budget(record.received, seq, level, &record);
  // Counted once per level, only when this add actually raised its count from zero, so a level
  // whose first number was refused is not counted.
  if (level != 0 && !had_members && record.received.count != 0) ++levels_above_zero_with_members;
  // A number below the level's highest so far is a reorder; with highest 10 and seq 7, the depth
  // is 3.
  if (stats.seen && seq < stats.highest_seq) {
    ++stats.reorder_count;
    const auto depth = static_cast<std::uint32_t>(stats.highest_seq - seq);
    if (depth > stats.reorder_depth_max) stats.reorder_depth_max = depth;
    add_within_budget(reordered, seq, level, nullptr);
    add_within_budget(record.reordered, seq, level, &record);
  }
  // highest_seq only moves up, so later numbers are measured against the true front.
  if (!stats.seen || seq > stats.highest_seq) stats.highest_seq = seq;
  stats.seen = true;
  return record.received.count;
}

LoadResponder::LevelRecord& LoadResponder::level_record_locked(std::uint16_t level) {
  // The record is default-built only when absent; newest_level follows creation order, not the
  // level's value.
  auto [it, created] = levels.try_emplace(level);
  LevelRecord& record = it->second;
  if (created) {
    record.received.max_bytes = recv_cap;
    record.reordered.max_bytes = recv_cap;
    record.duplicated.max_bytes = recv_cap;
    newest_level = level;
  }
  return record;
}

void LoadResponder::add_within_budget(SeqBitset& set, std::uint64_t seq, std::uint16_t level, LevelRecord* owner) {
  const std::uint64_t before = set.bytes.size();
  // Bytes needed to hold seq: seq 1 to 8 need 1 byte, seq 9 needs 2. When bitmap_seq_admitted
  // refuses, needed is 0 and set.set is called with no growth accounting.
  const std::uint64_t needed = bitmap_seq_admitted(seq, set.count) ? (seq - 1) / 8 + 1 : 0;
  if (needed <= before) {
    set.set(seq);  // nothing to grow
    return;
  }
  // The whole run's sets and the final run's are never given back: they cannot grow again and
  // again, so the bound of a run's growth leaves them alone.
  const bool can_be_given_back = owner != nullptr && level != kFinalRunLevel;
  // A cap of 0 skips both checks. Only per-level sets of levels other than the final run count
  // toward the run's growth bound.
  if (recv_cap != 0 && can_be_given_back && !within_growth_bound_locked(needed - before)) {
    set.capped = true;
    report_growth_bound_locked();
    return;
  }
  // make_room_locked may free other levels' bitmaps to fit this growth.
  if (recv_cap != 0 && !make_room_locked(needed - before, level)) {
    set.capped = true;
    report_refusal_locked();
    return;
  }
  // Registered before growing, so any level whose bitmaps hold bytes is in the list
  // give_back_levels_locked walks.
  if (owner != nullptr && !owner->holds_bytes) {
    levels_holding_bytes.push_back(level);
    owner->holds_bytes = true;
  }
  try {
    set.set(seq);
  } catch (const std::bad_alloc&) {
    // The bitmap is left as it was.
    set.capped = true;
    report_out_of_memory_locked();
    return;
  }
  // Growth is measured from the bitmap's size, so bitmap_bytes_used covers every set, whole-run
  // sets included.
  const std::uint64_t grown = set.bytes.size() - before;
  bitmap_bytes_used += grown;
  if (can_be_given_back) bitmap_bytes_grown_in_run += grown;
}

std::uint64_t LoadResponder::growth_bound_locked() const {
  // sat_mul keeps a very large budget from wrapping below the floor.
  return std::max(sat_mul(recv_cap, kGrowthPerRunBudgets), kGrowthPerRunFloorBytes);
}

bool LoadResponder::within_growth_bound_locked(std::uint64_t extra) const {
  // Levels given back grow again: without a bound, a peer could have bitmaps zeroed and freed
  // without end.
  return sat_add(bitmap_bytes_grown_in_run, extra) <= growth_bound_locked();
}

bool LoadResponder::make_room_locked(std::uint64_t extra, std::uint16_t level) {
  // Neither the bytes in use nor those kept ever pass recv_cap, so the rooms below cannot wrap.
  if (extra <= recv_cap - bitmap_bytes_used) return true;
  // kept counts bytes that cannot be freed: the whole-run sets, this level, the newest level and
  // the final run. With a cap of 100, 90 used, 60 kept and 30 needed, 30 fits in 40, so the other
  // levels are freed.
  std::uint64_t kept = bytes_held(received, reordered, duplicated) + level_bytes_locked(level);
  // Each kept level is added only once, even when level, newest_level and kFinalRunLevel coincide.
  if (newest_level != level) kept += level_bytes_locked(newest_level);
  if (kFinalRunLevel != level && kFinalRunLevel != newest_level) kept += level_bytes_locked(kFinalRunLevel);
  // Refused without freeing anything when even a full give-back would not make room.
  if (extra > recv_cap - kept) return false;
  give_back_levels_locked(level);
  return true;
}

// Bitmaps of the level being written, the newest level and the final run are never given back.
bool LoadResponder::keeps_bitmaps_locked(std::uint16_t candidate, std::uint16_t level) const {
  return candidate == level || candidate == newest_level || candidate == kFinalRunLevel;
}

void LoadResponder::give_back_levels_locked(std::uint16_t level) {
  // Freed levels leave the list; their records, counts and statistics remain, so count queries
  // still answer for them.
  std::erase_if(levels_holding_bytes, [&](std::uint16_t candidate) {
    if (keeps_bitmaps_locked(candidate, level)) return false;
    // The list holds only levels present in the map, because clear_locked empties both together.
    LevelRecord& record = levels.find(candidate)->second;
    bitmap_bytes_used -= give_back(record.received) + give_back(record.reordered) + give_back(record.duplicated);
    record.holds_bytes = false;
    return true;
  });
}

std::uint64_t LoadResponder::level_bytes_locked(std::uint16_t level) const {
  const LevelRecord* record = find_level_locked(level);
  return record == nullptr ? 0 : bytes_held(record->received, record->reordered, record->duplicated);
}

void LoadResponder::report_refusal_locked() {
  // Each of the three reports prints once until maybe_reset_for_new_run re-arms it.
  if (refusal_reported) return;
  refusal_reported = true;
  std::cerr << "tolvix-load: receive bitmaps reached their budget of " << recv_cap
            << " bytes (VT_LOAD_RECV_MAX_BYTES); sequence numbers beyond it are not recorded\n";
}

void LoadResponder::report_growth_bound_locked() {
  if (growth_bound_reported) return;
  growth_bound_reported = true;
  // The shift turns the floor into MiB: 67108864 >> 20 is 64.
  std::cerr << "tolvix-load: receive bitmaps grew by their bound of " << growth_bound_locked() << " bytes for one run ("
            << kGrowthPerRunBudgets << " times VT_LOAD_RECV_MAX_BYTES, at least " << (kGrowthPerRunFloorBytes >> 20)
            << " MiB); sequence numbers beyond it are not recorded until the peer starts a new run\n";
}

void LoadResponder::report_out_of_memory_locked() {
  if (out_of_memory_reported) return;
  out_of_memory_reported = true;
  std::cerr << "tolvix-load: out of memory for receive bitmaps; sequence numbers beyond it are not recorded\n";
}

void LoadResponder::maybe_reset_for_new_run(std::uint16_t level, std::uint64_t seq, const std::string& source) {
  // Only a level-0 packet numbered 8 or lower can begin a new run.
  if (level != 0 || seq > kNewRunMaxSeq) return;
  std::lock_guard<std::mutex> lock(mutex);
  // Needs the pinned peer and some level above 0 with members. Levels 0, 1 and 2 followed by level
  // 0 seq 3 reset, while reordering early inside level 0 of the first run does not.
  if (pinned_peer_ip.empty() || pinned_peer_ip != source || levels_above_zero_with_members == 0) return;
  clear_locked();
  refusal_reported = false;
  growth_bound_reported = false;
  out_of_memory_reported = false;
}

void LoadResponder::clear() {
  std::lock_guard<std::mutex> lock(mutex);
  clear_locked();
}

// The whole-run sets keep their caps; the pinned peer and its confirmations are left as they are.
void LoadResponder::clear_locked() {
  release(received);
  release(reordered);
  release(duplicated);
  levels.clear();
  levels_holding_bytes.clear();
  bitmap_bytes_used = 0;
  bitmap_bytes_grown_in_run = 0;
  levels_above_zero_with_members = 0;
}

const LoadResponder::LevelRecord* LoadResponder::find_level_locked(std::uint16_t level) const {
  const auto it = levels.find(level);
  return it == levels.end() ? nullptr : &it->second;
}

// Each accessor copies under the mutex, so callers get a snapshot the serve thread cannot change
// underneath them.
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

// Empty until the pinned peer has sent 8 accepted packets.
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

std::uint64_t LoadResponder::bitmap_bytes_grown() const {
  std::lock_guard<std::mutex> lock(mutex);
  return bitmap_bytes_grown_in_run;
}

// ---------------------------------------------------------------------------------------------
// Level runner

void PendingSends::reserve(std::uint64_t count) { ring.reserve(std::min(count, kCapacity)); }

// The ring fills in send order up to kCapacity; after that head marks the oldest entry.
void PendingSends::push(std::uint64_t seq, std::uint64_t send_ns) {
  if (ring.size() < kCapacity) {
    ring.push_back(Entry{seq, send_ns, false});
    return;
  }
  // Full: the newest entry takes the place of the oldest, which is forgotten.
  ring[head] = Entry{seq, send_ns, false};
  head = (head + 1) % kCapacity;
}

// Sent numbers rise strictly, so the ring read from head is sorted and a lower-bound binary search
// finds seq. Before the ring is full, head is 0.
bool PendingSends::take(std::uint64_t seq, std::uint64_t* send_ns) {
  // The entries are in send order, which is sequence order: binary search over the ring.
  const std::uint64_t n = ring.size();
  std::uint64_t lo = 0;
  std::uint64_t hi = n;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (ring[(head + mid) % n].seq < seq) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // Not found: a number never sent, or one already overwritten by newer sends.
  if (lo == n) return false;
  Entry& entry = ring[(head + lo) % n];
  // Each entry is taken once, so a second reply to the same packet gives no second sample.
  if (entry.seq != seq || entry.answered) return false;
  entry.answered = true;
  *send_ns = entry.send_ns;
  return true;
}

// The seed depends only on the level, so the same offers at a level give the same sample.
RttReservoir::RttReservoir(std::uint16_t level) : generator(std::uint64_t{level} ^ 0x5EED1234ULL) {}

std::uint64_t RttReservoir::draw_below(std::uint64_t n) {
  // Rejection keeps the draw unbiased: the high half of n times a random value is in [0, n), and
  // low halves below the threshold are redrawn. For n = 3 the threshold is 1. n is never 0 here
  // because offer counts before drawing.
  const std::uint64_t threshold = (0 - n) % n;  // (2^64 - n) mod n
  for (;;) {
    const unsigned __int128 product = static_cast<unsigned __int128>(n) * generator();
    if (static_cast<std::uint64_t>(product) >= threshold) return static_cast<std::uint64_t>(product >> 64);
  }
}

// Reservoir sampling: the first kCapacity offers are kept, and each later one replaces a random
// slot with probability kCapacity/offered, so rtt_list and seq_list stay parallel.
void RttReservoir::offer(double rtt_ms, std::uint64_t seq, std::vector<double>& rtt_list,
                         std::vector<std::uint64_t>& seq_list) {
  ++offered;
  if (rtt_list.size() < kCapacity) {
    rtt_list.push_back(rtt_ms);
    seq_list.push_back(seq);
    return;
  }
  const std::uint64_t j = draw_below(offered);
  if (j < kCapacity) {
    rtt_list[j] = rtt_ms;
    seq_list[j] = seq;
  }
}

namespace {

constexpr std::uint64_t kNsPerMs = 1000000;
// A packet gets at most 50 send attempts in a row before it is given up.
constexpr std::uint32_t kMaxConsecutiveSendFailures = 50;
constexpr std::int32_t kRetryReceiveMs = 1;
constexpr std::int32_t kDrainReceiveMs = 5;
// Five queries, each listened to for 30 ms, so asking takes about 150 ms.
constexpr std::uint64_t kCountQueries = 5;
constexpr std::int32_t kQueryReceiveMs = 10;
constexpr std::uint64_t kQueryListenNs = 30 * kNsPerMs;

// One call of the level runner: its working state and its steps.
class LevelRun {
 public:
  // l1_bytes adds the layer-1 overhead to the datagram, so pps comes from the wire rate; a rate
  // below one packet per second is raised to 1 so the pacer never gets zero.
  LevelRun(UdpSocket& socket, const std::string& host, std::uint16_t port, double mbps, std::uint64_t count,
           std::uint32_t datagram_bytes, std::uint16_t level, SendGate* gate)
      : socket(socket),
        host(host),
        target_ip(resolve_ipv4_text(host)),
        port(port),
        count(count),
        level(level),
        gate(gate),
        l1_bytes(saturate32(std::uint64_t{datagram_bytes} + kL1OverheadBytes)),
        pps(pps_from_mbps(mbps, l1_bytes)),
        reservoir(level),
        recv_buffer(kRecvBufferBytes) {
    // The echoed set uses the same budget as the responder's bitmaps.
    result.echoed.max_bytes = load_recv_cap_bytes();
    if (pps == 0) pps = 1;
    // A datagram no larger than the header is sent as a bare header. Padding is clamped to 65535
    // to fit the 16-bit pad_len.
    const std::uint64_t pad = datagram_bytes > kLoadHeaderBytes ? datagram_bytes - kLoadHeaderBytes : 0;
    data_packet.kind = kLoadKindData;
    data_packet.level = level;
    data_packet.pad_len = static_cast<std::uint16_t>(std::min<std::uint64_t>(pad, 0xFFFF));
    datagram.assign(kLoadHeaderBytes + data_packet.pad_len, 0);
    pending.reserve(count);
    // Pacing is measured from construction time.
    t0 = Clock::steady_now_ns();
  }

  void send_loop();
  void drain(std::uint32_t drain_ms);
  void ask_counts();
  UdpLevelResult take_result() { return std::move(result); }

 private:
  enum class Attempt { kSent, kGivenUp, kFailed };

  std::uint64_t due_ns(std::uint64_t index) const { return pacer_due_ns(t0, offset, index, pps); }
  Attempt send_data_packet(std::uint64_t* now);
  void receive_step(std::int32_t timeout_ms);
  void take_count(const LoadPacket& packet);
  void take_echo(const LoadPacket& packet);

  UdpSocket& socket;
  const std::string& host;
  const std::string target_ip;  // replies count only from target_ip:port
  const std::uint16_t port;
  const std::uint64_t count;
  const std::uint16_t level;
  SendGate* const gate;
  const std::uint32_t l1_bytes;
  std::uint64_t pps;

  UdpLevelResult result;
  PendingSends pending;
  RttReservoir reservoir;
  std::vector<std::uint8_t> recv_buffer;
  std::string source_host;
  LoadPacket data_packet;
  std::vector<std::uint8_t> datagram;  // zeroed padding; the header is rewritten per packet

  std::uint64_t t0 = 0;
  std::uint64_t offset = 0;
  std::uint64_t next_index = 0;  // the next data packet carries next_index + 1
  std::uint32_t consecutive_failures = 0;
  std::uint64_t send_end_ns = 0;
};

// Each pass reads the clock, lets the pacer adjust for lag, sends every packet already due in a
// burst, then waits for the next due time in receive_step so replies are read during sending.
void LevelRun::send_loop() {
  std::uint64_t now = t0;
  while (next_index < count) {
    now = Clock::steady_now_ns();
    offset = pacer_offset_after_lag(t0, offset, next_index, pps, now);
    bool failed = false;
    while (next_index < count && now >= due_ns(next_index)) {
      if (send_data_packet(&now) == Attempt::kFailed) {
        failed = true;
        break;
      }
    }
    if (failed) {
      // After a failed send the same packet is retried after a 1 ms receive.
      receive_step(kRetryReceiveMs);
    } else if (next_index < count) {
      // Floor division: due in 2.7 ms waits 2 ms, due in 0.4 ms gives 0, which the clamp raises to
      // 1.
      const std::uint64_t wait_ms = (due_ns(next_index) - now) / kNsPerMs;
      receive_step(static_cast<std::int32_t>(std::clamp<std::uint64_t>(wait_ms, 1, 0x7FFFFFFF)));
    }
  }
  // The last clock reading is where the drain's span starts.
  send_end_ns = now;
  result.send_elapsed_ms = (now - t0) / kNsPerMs;
}

LevelRun::Attempt LevelRun::send_data_packet(std::uint64_t* now) {
  // The gate is asked for the datagram size without layer-1 overhead. A refused packet is never
  // sent, so its sequence number is skipped.
  if (gate != nullptr && !gate->allow(datagram.size())) {
    // Held back: one failed send, and the packet is given up at once.
    sat_inc(result.send_failures);
    ++next_index;
    consecutive_failures = 0;
    return Attempt::kGivenUp;
  }
  data_packet.seq = next_index + 1;
  // Stamped per packet just before encoding, for the round-trip computation.
  data_packet.t_send_ns = Clock::steady_now_ns();
  encode_load_header(data_packet, datagram.data());
  if (socket.send_to(datagram.data(), datagram.size(), host, port) < 0) {
    sat_inc(result.send_failures);
    // Failures 1 to 49 retry the packet; the 50th gives it up.
    if (++consecutive_failures < kMaxConsecutiveSendFailures) return Attempt::kFailed;
    ++next_index;
    consecutive_failures = 0;
    return Attempt::kGivenUp;
  }
  // Only packets actually sent enter the ring, which keeps its numbers rising.
  pending.push(data_packet.seq, data_packet.t_send_ns);
  if (g_load_live != nullptr) g_load_live->note_sent(saturate32(datagram.size() + kL1OverheadBytes));
  ++result.sent;
  *now = Clock::steady_now_ns();
  consecutive_failures = 0;
  ++next_index;
  return Attempt::kSent;
}

void LevelRun::receive_step(std::int32_t timeout_ms) {
  std::uint16_t source_port = 0;
  const std::int64_t length =
      socket.recv_from(recv_buffer.data(), recv_buffer.size(), &source_host, &source_port, timeout_ms);
  if (length <= 0) return;
  // As a connected socket would: only what comes from the address and port the load goes to.
  if (source_port != port || source_host != target_ip) return;
  LoadPacket packet;
  if (!decode_load_packet(recv_buffer.data(), static_cast<std::uint64_t>(length), &packet)) return;
  // Each packet is offered to both; each side filters what it accepts.
  take_count(packet);
  take_echo(packet);
}

void LevelRun::take_count(const LoadPacket& packet) {
  // The count only rises: after 40, a late 37 is ignored and a later 45 adds 5.
  if (packet.level != level || packet.count <= result.peer_received_count) return;
  const std::uint64_t increase = packet.count - result.peer_received_count;
  result.peer_received_count = packet.count;
  result.peer_count_known = true;
  // Received bytes are estimated as the increase times the layer-1 size of a data packet.
  if (g_load_live != nullptr) g_load_live->note_recv_pkts(increase, sat_mul(increase, l1_bytes));
}

void LevelRun::take_echo(const LoadPacket& packet) {
  std::uint64_t send_ns = 0;
  // Count-query replies echo numbers above count, never sent as data, so they give no RTT sample.
  if (packet.echo_seq == 0 || !pending.take(packet.echo_seq, &send_ns)) return;
  result.echoed.set(packet.echo_seq);
  const std::uint64_t t4 = Clock::steady_now_ns();
  std::uint64_t rtt_ns = 0;
  // The echo is recorded even when twoway_rtt_ns refuses the timestamps and no sample is taken.
  if (twoway_rtt_ns(send_ns, t4, packet.t_rx_ns, packet.t_send_ns, &rtt_ns)) {
    reservoir.offer(static_cast<double>(rtt_ns) / 1000000.0, packet.echo_seq, result.rtt_ms, result.rtt_seqs);
  }
}

void LevelRun::drain(std::uint32_t drain_ms) {
  // Measured from the end of sending, not from now; with 5 ms receive steps it can run up to one
  // step past drain_ms.
  const std::uint64_t span = std::uint64_t{drain_ms} * kNsPerMs;
  while (Clock::steady_now_ns() - send_end_ns < span) receive_step(kDrainReceiveMs);
}

void LevelRun::ask_counts() {
  LoadPacket query;
  query.kind = kLoadKindCountQuery;
  query.level = level;
  std::uint8_t bytes[kLoadHeaderBytes];
  // Query numbers count+1 to count+5 cannot collide with data numbers.
  for (std::uint64_t q = 1; q <= kCountQueries; ++q) {
    query.seq = count + q;
    query.t_send_ns = Clock::steady_now_ns();
    encode_load_header(query, bytes);
    // A query the gate refuses is not sent, but its listening window still runs.
    if (gate == nullptr || gate->allow(sizeof bytes)) socket.send_to(bytes, sizeof bytes, host, port);
    while (Clock::steady_now_ns() - query.t_send_ns < kQueryListenNs) receive_step(kQueryReceiveMs);
  }
}

}  // namespace

UdpLevelResult run_load_level_udp(UdpSocket& socket, const std::string& host, std::uint16_t port, double mbps,
                                  std::uint64_t count, std::uint32_t datagram_bytes, std::uint32_t drain_ms,
                                  std::uint16_t level, SendGate* gate) {
  // The order is fixed: drain needs send_end_ns from send_loop, and the queries come after the
  // replies have had time to arrive.
  LevelRun run(socket, host, port, mbps, count, datagram_bytes, level, gate);
  run.send_loop();
  run.drain(drain_ms);
  run.ask_counts();
  return run.take_result();
}

// ---------------------------------------------------------------------------------------------
// Live progress stream

LiveLoadRow live_load_row(std::uint64_t sent_pkts, std::uint64_t recv_pkts, std::uint64_t sent_bytes,
                          std::uint64_t prev_sent_pkts, std::uint64_t prev_sent_bytes, double seconds) {
  // Zero, negative or NaN seconds fall back to 1 second.
  if (!(seconds > 0.0)) seconds = 1.0;
  LiveLoadRow row;
  // Counters only grow, so the unsigned differences do not wrap.
  row.sent_pps = static_cast<double>(sent_pkts - prev_sent_pkts) / seconds;
  row.sent_mbps = static_cast<double>(sent_bytes - prev_sent_bytes) * 8.0 / 1000000.0 / seconds;
  double ratio = 0.0;
  // The ratio is cumulative received over cumulative sent, capped at 1: sent 1000 and received 950
  // gives 0.95 and 5% loss; nothing sent counts as 100% loss.
  if (sent_pkts != 0) {
    ratio = static_cast<double>(recv_pkts) / static_cast<double>(sent_pkts);
    if (ratio > 1.0) ratio = 1.0;
  }
  row.loss_pct = sent_pkts != 0 ? (1.0 - ratio) * 100.0 : 100.0;
  // Received rates are estimated as the sent rate scaled by that cumulative ratio.
  row.recv_pps = row.sent_pps * ratio;
  row.recv_mbps = row.sent_mbps * ratio;
  return row;
}

namespace {

std::string progress_line(double t_s, const LiveLoadRow& row) {
  // The line is built by hand, with numbers formatted by number_text.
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

// t_s in each line is counted from construction.
LoadLiveSink::LoadLiveSink(std::string path_text) : path(std::move(path_text)), start_ns(Clock::steady_now_ns()) {}

// Stopping joins the thread before the object goes away.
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
  // The flag is seen only after the current one-second sleep, so stop can wait about a second.
  stop_requested.store(true);
  if (thread.joinable()) thread.join();
}

void LoadLiveSink::run() {
  // The file is truncated; if it cannot be opened the thread ends and the counters go unused.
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
    // Received packets go in as a running total; only the sent figures are turned into differences
    // per interval.
    const LiveLoadRow row = live_load_row(pkts, recv, bytes, prev_sent_pkts, prev_sent_bytes,
                                          static_cast<double>(now_ns - prev_ns) / 1e9);
    try {
      const std::string line = progress_line(static_cast<double>(now_ns - start_ns) / 1e9, row);
      std::fwrite(line.data(), 1, line.size(), file);
      std::fflush(file);
    } catch (const std::bad_alloc&) {
      // No memory to make this second's line: it is skipped, the next one covers its own second.
    }
    prev_ns = now_ns;
    prev_sent_pkts = pkts;
    prev_sent_bytes = bytes;
  }
  std::fclose(file);
}

// LevelRun reads this pointer on each send and count; null stops the feeding.
void set_load_live_sink(LoadLiveSink* sink) { g_load_live = sink; }

}  // namespace vt
