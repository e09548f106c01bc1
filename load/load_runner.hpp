#pragma once

// Both ends of a load level: the responder that records what arrives and answers, the level
// runner that paces load packets towards a responder and collects what comes back, and the live
// progress stream the runner feeds while a session runs.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "analytics/amplification_budget.hpp"
#include "analytics/bitmap_codec.hpp"
#include "load/load_packet.hpp"
#include "load/load_types.hpp"
#include "net/udp_socket.hpp"

namespace vt {

// ---------------------------------------------------------------------------------------------
// Responder

// A peer learned from the network is sent at most this many times the bytes it sent.
inline constexpr std::uint64_t kPeerAmplificationFactor = 256;

// Records, per level, which sequence numbers arrived, which out of order and which more than
// once; answers data packets (at most one reply every 5 ms) and count queries (at once, to the
// pinned peer only). Attaches itself to the first host that sends it 8 accepted data packets.
//
// All bitmaps of one responder share one byte budget, the receive cap (VT_LOAD_RECV_MAX_BYTES,
// default 256 MiB, 0 = none). When a growth would pass it, the bitmaps of the other levels are
// given back first: all but those of the level being recorded, of the newest level (the one whose
// record was made last: the level the peer runs now) and of the final run (0xFFFF). Levels given
// back keep their counts, order statistics and capped flags, so count queries are still answered,
// but a late copy of a number they held counts as new. A late packet of an older level therefore
// takes no room from the running level or the final run: when the others' bytes are not enough,
// the growth is refused like a capped bitmap's. Since levels given back grow again, the bytes the
// levels' bitmaps grow by in one run (until the records are cleared) are bounded too, to 4 times
// the budget and at least 64 MiB; past that none of them grows. The whole run's sets and the
// final run's, never given back, are outside that bound. A bitmap that cannot grow for lack of
// memory is refused in the same way. The first refusal of a session for the budget, the first for
// the bound of a run's growth, and the first for memory, are each reported on standard error.
//
// Everything sent to the pinned peer shares one anti-amplification budget: at most 256 times the
// bytes taken from it since it was pinned. A reply beyond it is not sent.
class LoadResponder {
 public:
  struct ForwardStats {
    std::uint64_t reorder_count = 0;      // arrived below the highest number seen before
    std::uint64_t duplicate_count = 0;    // already recorded
    std::uint32_t reorder_depth_max = 0;  // largest (highest before - late number), mod 2^32
    std::uint64_t highest_seq = 0;
    bool seen = false;
  };

  LoadResponder() = default;
  // Closes the socket. The owner stops and joins a serving thread first.
  ~LoadResponder() = default;
  LoadResponder(const LoadResponder&) = delete;
  LoadResponder& operator=(const LoadResponder&) = delete;

  // New socket bound to host:port; reads the receive cap. False when binding fails.
  bool bind(const std::string& host, std::uint16_t port);

  // Receives, records and answers until `stop` is true (checked at least every 100 ms).
  // Returns at once when there is no socket. A datagram whose handling runs out of memory is
  // dropped and serving goes on; only the receive buffer, allocated once at the start, lets
  // std::bad_alloc out.
  void serve(const std::atomic<bool>& stop);

  // Records one data packet of `level` from `source`; returns the level's received count.
  // `accepted` (when given) is false when the source was refused.
  std::uint64_t record_forward(std::uint16_t level, std::uint64_t seq, const std::string& source,
                               bool* accepted = nullptr);
  // Clears everything when the pinned peer starts a new session: a level-0 packet numbered at
  // most 8 while another level holds members.
  void maybe_reset_for_new_run(std::uint16_t level, std::uint64_t seq, const std::string& source);
  // Empties the records; the peer, the cap and the activity times stay.
  void clear();

  std::vector<std::uint64_t> received_seqs() const;
  SeqBitset received_bitset() const;
  SeqBitset reordered_bitset() const;
  SeqBitset duplicated_bitset() const;
  std::vector<std::uint64_t> received_seqs_for_level(std::uint16_t level) const;
  std::uint64_t received_count_for_level(std::uint16_t level) const;
  bool received_capped_for_level(std::uint16_t level) const;
  std::string received_base64_for_level(std::uint16_t level) const;
  std::string reordered_base64_for_level(std::uint16_t level) const;
  std::string duplicated_base64_for_level(std::uint16_t level) const;
  std::uint64_t reorder_count_for_level(std::uint16_t level) const;
  std::uint32_t reorder_depth_max_for_level(std::uint16_t level) const;
  std::uint64_t duplicate_count_for_level(std::uint16_t level) const;
  ForwardStats forward_stats_for_level(std::uint16_t level) const;
  // The pinned peer's address, however often it has been confirmed.
  std::string peer_ip() const;
  // The pinned peer's address once it sent 8 accepted data packets, else empty.
  std::string peer_ip_confirmed() const;

  // The byte budget of all bitmaps (0 = none; 0 before bind), the bytes they hold now and the
  // bytes the levels' bitmaps that can be given back grew by since the records were last cleared.
  std::uint64_t recv_cap_bytes() const;
  std::uint64_t bitmap_bytes() const;
  std::uint64_t bitmap_bytes_grown() const;

  // Read without the lock. Steady-clock time of the last valid load packet from anyone, and of
  // the last data packet accepted from the pinned peer; 0 before the first.
  std::atomic<std::uint64_t> last_activity_ns{0};
  std::atomic<std::uint64_t> last_peer_data_ns{0};
  // The pinned peer's budget, started over whenever another host is pinned: received are the
  // datagram bytes of the load packets taken from it (accepted data packets and count queries),
  // sent are this responder's replies to it and whatever its owner sends there through the same
  // budget from another thread. Its own lock is always taken last.
  SharedAmplificationBudget peer_budget{kPeerAmplificationFactor};

 private:
  // The records of one level.
  struct LevelRecord {
    SeqBitset received;
    SeqBitset reordered;
    SeqBitset duplicated;
    ForwardStats stats;
    bool holds_bytes = false;  // listed in levels_holding_bytes
  };

  void clear_locked();
  // The record of `level`, made (and then the newest) when missing.
  LevelRecord& level_record_locked(std::uint16_t level);
  // Adds `seq` to one of the bitmaps within the shared byte budget and the memory there is: a
  // whole-run set (`owner` null) or a set of `owner`, the record of `level`, the level being
  // recorded.
  void add_within_budget(SeqBitset& set, std::uint64_t seq, std::uint16_t level, LevelRecord* owner);
  // The bound of a run's growth, and whether `extra` more bytes stay within it.
  std::uint64_t growth_bound_locked() const;
  bool within_growth_bound_locked(std::uint64_t extra) const;
  // Whether `extra` more bytes may grow for a packet of `level` within the budget, after giving
  // back the bitmaps of the levels it need not keep when that is what it takes.
  bool make_room_locked(std::uint64_t extra, std::uint16_t level);
  // The levels whose bitmaps stay when a packet of `level` needs room: its own, the newest and
  // the final run.
  bool keeps_bitmaps_locked(std::uint16_t candidate, std::uint16_t level) const;
  void give_back_levels_locked(std::uint16_t level);
  std::uint64_t level_bytes_locked(std::uint16_t level) const;
  void report_refusal_locked();
  void report_growth_bound_locked();
  void report_out_of_memory_locked();
  // Pins, confirms or refuses `source`; false when refused.
  bool admit_source_locked(const std::string& source);
  const LevelRecord* find_level_locked(std::uint16_t level) const;

  // Steps of `serve`.
  void serve_one_datagram(std::vector<std::uint8_t>& buffer, std::uint64_t* last_reply_ns);
  void answer_count_query(const LoadPacket& query, const std::string& source, std::uint16_t source_port,
                          std::uint64_t arrival_ns, std::uint64_t datagram_bytes);
  void take_data_packet(const LoadPacket& packet, const std::string& source, std::uint16_t source_port,
                        std::uint64_t arrival_ns, std::uint64_t datagram_bytes, std::uint64_t* last_reply_ns);
  // Sends the reply unless the peer's budget holds it back; true when it was sent.
  bool send_reply(const LoadPacket& answered, std::uint64_t count, const std::string& dest_host,
                  std::uint16_t dest_port, std::uint64_t arrival_ns);

  std::unique_ptr<UdpSocket> socket;
  mutable std::mutex mutex;
  SeqBitset received;
  SeqBitset reordered;
  SeqBitset duplicated;
  std::unordered_map<std::uint16_t, LevelRecord> levels;
  std::uint64_t recv_cap = 0;
  std::uint64_t bitmap_bytes_used = 0;
  std::uint64_t bitmap_bytes_grown_in_run = 0;       // since the records were last cleared
  std::uint64_t levels_above_zero_with_members = 0;  // for the new-session check
  std::vector<std::uint16_t> levels_holding_bytes;    // levels whose bitmaps may hold bytes
  std::uint16_t newest_level = 0;                     // whose record was made last, while any is
  bool refusal_reported = false;                      // this session's first refusal was reported
  bool growth_bound_reported = false;                 // its first refusal for the run's growth
  bool out_of_memory_reported = false;                // and its first growth that found no memory
  std::string pinned_peer_ip;
  std::uint64_t peer_confirmations = 0;
};

// ---------------------------------------------------------------------------------------------
// Level runner

// Optional limit on what a sender may send: asked before every send with the datagram's size.
// A refused data packet counts as one failed send and is given up; a refused count query is not
// sent.
class SendGate {
 public:
  virtual ~SendGate() = default;
  virtual bool allow(std::uint64_t datagram_bytes) = 0;
};

// Sends data packets 1..count of `level` paced at `mbps` (layer 1) to host:port, collects the
// replies that come from that address and port, drains for `drain_ms`, then sends five count
// queries (count + 1 .. count + 5), each followed by 30 ms of receiving.
UdpLevelResult run_load_level_udp(UdpSocket& socket, const std::string& host, std::uint16_t port, double mbps,
                                  std::uint64_t count, std::uint32_t datagram_bytes, std::uint32_t drain_ms,
                                  std::uint16_t level, SendGate* gate = nullptr);

// The data packets sent and not yet answered, in send order, at most `kCapacity` of them: the
// oldest is forgotten when a newer one would pass the limit. Sequence numbers must be pushed in
// increasing order (the runner sends them so).
class PendingSends {
 public:
  static constexpr std::uint64_t kCapacity = 200000;

  // Room for the sends of a level of `count` packets, so that pushing never reallocates.
  void reserve(std::uint64_t count);
  void push(std::uint64_t seq, std::uint64_t send_ns);
  // The send time of `seq` when it is pending; it is then no longer pending.
  bool take(std::uint64_t seq, std::uint64_t* send_ns);

 private:
  struct Entry {
    std::uint64_t seq;
    std::uint64_t send_ns;
    bool answered;
  };
  std::vector<Entry> ring;  // grows up to kCapacity, then reused
  std::uint64_t head = 0;   // index of the oldest entry
};

// Uniform sample of at most kCapacity round-trip times (reservoir sampling with MT19937-64
// seeded with the level XOR 0x5EED1234).
class RttReservoir {
 public:
  static constexpr std::uint64_t kCapacity = 50000;

  explicit RttReservoir(std::uint16_t level);
  void offer(double rtt_ms, std::uint64_t seq, std::vector<double>& rtt_list, std::vector<std::uint64_t>& seq_list);
  // Uniform draw from 0..n-1 (n > 0) by 128-bit multiplication with rejection.
  std::uint64_t draw_below(std::uint64_t n);

 private:
  std::mt19937_64 generator;
  std::uint64_t offered = 0;
};

// ---------------------------------------------------------------------------------------------
// Live progress stream

struct LiveLoadRow {
  double sent_pps = 0.0;
  double recv_pps = 0.0;
  double sent_mbps = 0.0;
  double recv_mbps = 0.0;
  double loss_pct = 0.0;
};

// The rates of the last interval and the cumulative loss; seconds not above 0 count as 1.
LiveLoadRow live_load_row(std::uint64_t sent_pkts, std::uint64_t recv_pkts, std::uint64_t sent_bytes,
                          std::uint64_t prev_sent_pkts, std::uint64_t prev_sent_bytes, double seconds);

// One NDJSON progress line a second, written by a thread of its own from counters the level
// runner feeds.
class LoadLiveSink {
 public:
  explicit LoadLiveSink(std::string path);
  // Stops the thread.
  ~LoadLiveSink();
  LoadLiveSink(const LoadLiveSink&) = delete;
  LoadLiveSink& operator=(const LoadLiveSink&) = delete;

  void note_sent(std::uint32_t l1_bytes);
  void note_recv_pkts(std::uint64_t packets, std::uint64_t l1_bytes);
  // Starts the writer thread (once per sink).
  void start();
  // Asks the thread to end and joins it; it writes one last line first. Harmless when repeated.
  void stop();

 private:
  void run();

  std::string path;
  std::uint64_t start_ns;
  std::atomic<std::uint64_t> sent_pkts{0};
  std::atomic<std::uint64_t> sent_bytes{0};
  std::atomic<std::uint64_t> recv_pkts{0};
  std::atomic<std::uint64_t> recv_bytes{0};
  std::atomic<bool> stop_requested{false};
  std::thread thread;
};

// Installs the sink the level runner feeds (null: none). Called only while no level runs.
void set_load_live_sink(LoadLiveSink* sink);

}  // namespace vt
