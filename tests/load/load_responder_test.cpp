#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "analytics/bitmap_codec.hpp"
#include "analytics/clock.hpp"
#include "load/load_packet.hpp"
#include "load/load_runner.hpp"
#include "load_test_ports.hpp"
#include "net/udp_socket.hpp"

namespace {

const std::string kA = "10.0.0.1";
const std::string kB = "10.0.0.2";

// Sets VT_LOAD_RECV_MAX_BYTES for the life of the object.
class ScopedCapEnv {
 public:
  explicit ScopedCapEnv(const char* value) {
    if (value == nullptr) {
      ::unsetenv("VT_LOAD_RECV_MAX_BYTES");
    } else {
      ::setenv("VT_LOAD_RECV_MAX_BYTES", value, 1);
    }
  }
  ~ScopedCapEnv() { ::unsetenv("VT_LOAD_RECV_MAX_BYTES"); }
};

// Reads the cap through bind without touching the network: the host does not resolve.
void bind_for_cap(vt::LoadResponder& responder) { EXPECT_FALSE(responder.bind("unresolvable..invalid", 1)); }

TEST(LoadResponderRecords, OrderStatisticsOfOneLevel) {
  vt::LoadResponder r;
  std::vector<std::uint64_t> counts;
  for (const std::uint64_t seq : {1, 2, 5, 3, 4, 5}) counts.push_back(r.record_forward(1, seq, kA));
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 5}));

  EXPECT_EQ(r.received_count_for_level(1), 5u);
  EXPECT_EQ(r.reorder_count_for_level(1), 2u);
  EXPECT_EQ(r.reorder_depth_max_for_level(1), 2u);
  EXPECT_EQ(r.duplicate_count_for_level(1), 1u);
  EXPECT_EQ(r.forward_stats_for_level(1).highest_seq, 5u);
  EXPECT_TRUE(r.forward_stats_for_level(1).seen);
  EXPECT_EQ(r.received_seqs_for_level(1), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(vt::unpack_seqs_bitmap(r.reordered_base64_for_level(1)), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(vt::unpack_seqs_bitmap(r.duplicated_base64_for_level(1)), (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(r.reordered_bitset().to_seqs(), (std::vector<std::uint64_t>{3, 4}));
  EXPECT_EQ(r.duplicated_bitset().to_seqs(), (std::vector<std::uint64_t>{5}));

  // Levels merge in the whole-run set; a level without records answers with nothing.
  r.record_forward(2, 9, kA);
  EXPECT_EQ(r.received_seqs(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 9}));
  EXPECT_EQ(r.received_count_for_level(3), 0u);
  EXPECT_EQ(r.received_base64_for_level(3), "");
  EXPECT_FALSE(r.received_capped_for_level(3));
  EXPECT_TRUE(r.received_seqs_for_level(3).empty());

  // Clearing keeps the peer.
  r.clear();
  EXPECT_EQ(r.received_bitset().count, 0u);
  EXPECT_EQ(r.received_count_for_level(1), 0u);
  EXPECT_EQ(r.peer_ip(), kA);
}

TEST(LoadResponderRecords, RefusedNumberStillMovesTheOrderStatistics) {
  vt::LoadResponder r;
  r.record_forward(1, 10, kA);
  // 0 is never a member; it is below the highest number seen, so it counts as out of order.
  EXPECT_EQ(r.record_forward(1, 0, kA), 1u);
  EXPECT_EQ(r.reorder_count_for_level(1), 1u);
  EXPECT_EQ(r.reorder_depth_max_for_level(1), 10u);
  // A number beyond the admission limit raises the highest number without becoming a member,
  // so a second copy is no repeat.
  const std::uint64_t huge = 1ULL << 40;
  r.record_forward(1, huge, kA);
  r.record_forward(1, huge, kA);
  EXPECT_EQ(r.received_count_for_level(1), 1u);
  EXPECT_EQ(r.duplicate_count_for_level(1), 0u);
  EXPECT_EQ(r.forward_stats_for_level(1).highest_seq, huge);
}

TEST(LoadResponderRecords, PinningTakesOverBeforeEightAndHoldsAfter) {
  {
    vt::LoadResponder r;
    for (std::uint64_t s = 1; s <= 5; ++s) r.record_forward(1, s, kA);
    // What went to and came from A does not count for B.
    r.peer_budget.on_received(250);
    ASSERT_TRUE(r.peer_budget.try_send(50));
    bool accepted = false;
    EXPECT_EQ(r.record_forward(1, 100, kB, &accepted), 1u);  // A's records are gone
    EXPECT_TRUE(accepted);
    EXPECT_EQ(r.peer_budget.received_bytes(), 0u);
    EXPECT_EQ(r.peer_budget.sent_bytes(), 0u);
    r.record_forward(1, 101, kB);
    r.record_forward(1, 102, kB);
    EXPECT_EQ(r.peer_ip(), kB);
    EXPECT_EQ(r.peer_ip_confirmed(), "");
    EXPECT_EQ(r.received_seqs_for_level(1), (std::vector<std::uint64_t>{100, 101, 102}));
    // B has 3 confirmations; 5 more make 8.
    for (std::uint64_t s = 103; s <= 107; ++s) r.record_forward(1, s, kB);
    EXPECT_EQ(r.peer_ip_confirmed(), kB);
  }
  {
    vt::LoadResponder r;
    for (std::uint64_t s = 1; s <= 8; ++s) r.record_forward(1, s, kA);
    EXPECT_EQ(r.peer_ip_confirmed(), kA);
    bool accepted = true;
    EXPECT_EQ(r.record_forward(1, 50, kB, &accepted), 8u);
    EXPECT_FALSE(accepted);
    EXPECT_EQ(r.record_forward(9, 1, kB, &accepted), 0u);
    EXPECT_FALSE(accepted);
    EXPECT_EQ(r.received_count_for_level(1), 8u);
    EXPECT_EQ(r.received_count_for_level(9), 0u);
    EXPECT_EQ(r.peer_ip_confirmed(), kA);
  }
}

TEST(LoadResponderRecords, NewSessionFromThePinnedPeerClears) {
  vt::LoadResponder r;
  r.record_forward(0, 1, kA);                 // warm-up
  r.maybe_reset_for_new_run(0, 1, kA);        // repeated warm-up: nothing but level 0 yet
  EXPECT_EQ(r.received_count_for_level(0), 1u);
  for (std::uint64_t s = 1; s <= 4; ++s) r.record_forward(3, s, kA);

  r.maybe_reset_for_new_run(0, 9, kA);        // numbered above 8
  r.maybe_reset_for_new_run(0, 1, kB);        // not the pinned peer
  r.maybe_reset_for_new_run(1, 1, kA);        // not level 0
  EXPECT_EQ(r.received_count_for_level(3), 4u);

  r.maybe_reset_for_new_run(0, 8, kA);
  EXPECT_EQ(r.received_count_for_level(3), 0u);
  EXPECT_EQ(r.received_count_for_level(0), 0u);
  EXPECT_EQ(r.received_bitset().count, 0u);
  EXPECT_EQ(r.peer_ip(), kA);
}

TEST(LoadResponderRecords, ReceiveCapFromTheEnvironment) {
  struct Case {
    const char* env;
    std::uint64_t cap;
  };
  for (const Case c : {Case{nullptr, 268435456}, Case{"", 268435456}, Case{"0", 0}, Case{"abc", 268435456},
                       Case{"4096", 4096}, Case{" 4096xyz", 4096}, Case{"99999999999999999999999", 268435456}}) {
    SCOPED_TRACE(c.env == nullptr ? "(unset)" : c.env);
    ScopedCapEnv env(c.env);
    vt::LoadResponder r;
    bind_for_cap(r);
    EXPECT_EQ(r.recv_cap_bytes(), c.cap);
    EXPECT_EQ(r.received_bitset().max_bytes, c.cap);
  }
  {
    // 4096 bytes for all bitmaps together: numbers beyond 32768 never fit, and once the whole-run
    // set and level 1 hold 2048 bytes each, level 2 gets its byte only by taking level 1's.
    ScopedCapEnv env("4096");
    vt::LoadResponder r;
    bind_for_cap(r);
    testing::internal::CaptureStderr();
    r.record_forward(1, 32769, kA);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.received_bitset().capped);
    EXPECT_TRUE(r.received_capped_for_level(1));
    r.clear();
    r.record_forward(1, 16384, kA);
    EXPECT_FALSE(r.received_capped_for_level(1));
    EXPECT_EQ(r.bitmap_bytes(), 4096u);
    r.record_forward(2, 8, kA);
    EXPECT_FALSE(r.received_capped_for_level(2));
    EXPECT_EQ(r.received_seqs_for_level(2), (std::vector<std::uint64_t>{8}));
    EXPECT_EQ(r.received_count_for_level(1), 1u);
    EXPECT_TRUE(r.received_seqs_for_level(1).empty());
    EXPECT_EQ(r.bitmap_bytes(), 2049u);
  }
  {
    ScopedCapEnv env("0");
    vt::LoadResponder r;
    bind_for_cap(r);
    r.record_forward(1, 1ULL << 26, kA);
    EXPECT_EQ(r.received_count_for_level(1), 1u);
    EXPECT_FALSE(r.received_capped_for_level(1));
  }
}

// The bytes of every bitmap, read through the accessors.
std::uint64_t bitmap_bytes_seen(const vt::LoadResponder& r, std::uint32_t levels) {
  std::uint64_t total = r.received_bitset().bytes.size() + r.reordered_bitset().bytes.size() +
                        r.duplicated_bitset().bytes.size();
  for (std::uint32_t level = 0; level < levels; ++level) {
    const auto l = static_cast<std::uint16_t>(level);
    total += vt::base64_decode(r.received_base64_for_level(l)).size();
    total += vt::base64_decode(r.reordered_base64_for_level(l)).size();
    total += vt::base64_decode(r.duplicated_base64_for_level(l)).size();
  }
  return total;
}

TEST(LoadResponderRecords, AllBitmapsShareOneByteBudget) {
  constexpr std::uint64_t kBudget = 1048576;
  constexpr std::uint32_t kLevels = 12;  // 1.6 MiB grown in all: within the bound of a run
  ScopedCapEnv env("1048576");
  vt::LoadResponder r;
  bind_for_cap(r);
  const std::uint64_t big = 1ULL << 26;  // an 8 MiB bitmap: never fits
  const std::uint64_t mid = 1ULL << 19;  // a 64 KiB bitmap
  testing::internal::CaptureStderr();
  for (std::uint32_t level = 1; level <= kLevels; ++level) {
    const auto l = static_cast<std::uint16_t>(level);
    r.record_forward(l, mid, kA);
    r.record_forward(l, big, kA);
    r.record_forward(l, big, kA);
    r.record_forward(l, big - 1, kA);
    r.record_forward(l, mid - 1, kA);  // out of order: the level's and the whole run's out-of-order sets
    ASSERT_LE(r.bitmap_bytes(), kBudget) << level;
  }
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(bitmap_bytes_seen(r, kLevels + 1), r.bitmap_bytes());

  // Every level got its mid-size numbers by taking the bytes of the levels before it, which keep
  // their counts and statistics; none got 2^26, and refused numbers still count as reordered.
  for (const std::uint16_t level : {1, 6, 12}) {
    SCOPED_TRACE(level);
    EXPECT_EQ(r.received_count_for_level(level), 2u);
    EXPECT_TRUE(r.received_capped_for_level(level));
    EXPECT_EQ(r.forward_stats_for_level(level).highest_seq, big);
    EXPECT_EQ(r.reorder_count_for_level(level), 2u);
  }
  EXPECT_TRUE(r.received_seqs_for_level(1).empty());
  EXPECT_EQ(r.received_seqs_for_level(kLevels), (std::vector<std::uint64_t>{mid - 1, mid}));
  EXPECT_EQ(r.received_seqs(), (std::vector<std::uint64_t>{mid - 1, mid}));

  // A level given back takes new numbers again where they fit: its count goes on from where it
  // stood.
  for (std::uint64_t s = 1; s <= 8; ++s) r.record_forward(1, s, kA);
  EXPECT_EQ(r.received_count_for_level(1), 10u);
  EXPECT_EQ(r.received_seqs_for_level(1).size(), 8u);
  EXPECT_LE(r.bitmap_bytes(), kBudget);

  // Clearing gives the whole budget back.
  r.clear();
  EXPECT_EQ(r.bitmap_bytes(), 0u);
  EXPECT_EQ(r.bitmap_bytes_grown(), 0u);
  r.record_forward(5, mid, kA);
  EXPECT_EQ(r.received_count_for_level(5), 1u);
}

const std::string kBudgetLine5000 =
    "tolvix-load: receive bitmaps reached their budget of 5000 bytes (VT_LOAD_RECV_MAX_BYTES); sequence numbers "
    "beyond it are not recorded\n";

// The level the peer runs now keeps its bitmap: a late packet of an older level takes no room from
// it, so the running level's repeats are still seen as repeats.
TEST(LoadResponderRecords, ALateLevelTakesNoRoomFromTheRunningOne) {
  ScopedCapEnv env("5000");
  vt::LoadResponder r;
  bind_for_cap(r);
  const auto send = [&](std::uint16_t level, std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t seq = first; seq <= last; ++seq) r.record_forward(level, seq, kA);
  };
  testing::internal::CaptureStderr();
  send(1, 1, 16000);
  send(2, 1, 16000);
  send(3, 1, 12000);
  // Level 1's bitmap was given back to level 2's; its late copy needs 2000 bytes, which only
  // level 3's could give.
  EXPECT_EQ(r.record_forward(1, 16000, kA), 16000u);
  EXPECT_TRUE(r.received_capped_for_level(1));
  send(3, 1, 4000);
  send(3, 12001, 16000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kBudgetLine5000);

  EXPECT_EQ(r.received_count_for_level(3), 16000u);
  EXPECT_EQ(r.duplicate_count_for_level(3), 4000u);
  EXPECT_FALSE(r.received_capped_for_level(3));
  EXPECT_EQ(r.received_count_for_level(2), 16000u);
  EXPECT_LE(r.bitmap_bytes(), 5000u);
}

std::string growth_bound_line(std::uint64_t bound) {
  return "tolvix-load: receive bitmaps grew by their bound of " + std::to_string(bound) +
         " bytes for one run (4 times VT_LOAD_RECV_MAX_BYTES, at least 64 MiB); sequence numbers beyond it are not "
         "recorded until the peer starts a new run\n";
}

// A peer that alternates over 20 levels, each packet numbered to fill a level's share of the budget,
// makes the levels give their bitmaps back and grow them again. The levels' bitmaps grow in one run
// by 4 times the budget at most, and by 64 MiB whatever the budget; past that none of them grows,
// and the line names this bound, not the budget. The final run still records, and the peer's next
// run starts from nothing.
TEST(LoadResponderRecords, GrowthInARunIsBounded) {
  constexpr std::uint64_t kEight = std::uint64_t{1} << 23;
  const struct {
    std::uint64_t budget;
    std::uint64_t seq;  // every packet's number: the whole run's two sets and one level fill the budget
    std::uint64_t bound;
  } cases[] = {
      {3 * kEight, (std::uint64_t{1} << 26) - 64, 4 * 3 * kEight},  // 8 MiB bitmaps
      {3000, 7984, std::uint64_t{1} << 26},                           // 998-byte bitmaps: the floor
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    const std::uint64_t level_bytes = (c.seq - 1) / 8 + 1;
    ScopedCapEnv env(std::to_string(c.budget).c_str());
    vt::LoadResponder r;
    bind_for_cap(r);
    testing::internal::CaptureStderr();
    // Level 21, made last, is the newest and keeps its bitmap; levels 1..20 take turns.
    for (std::uint16_t level = 1; level <= 21; ++level) r.record_forward(level, 1, kA);
    const std::uint64_t rounds = c.bound / level_bytes / 20 + 2;
    for (std::uint64_t round = 0; round < rounds; ++round) {
      for (std::uint16_t level = 1; level <= 20; ++level) {
        r.record_forward(level, c.seq, kA);
        ASSERT_LE(r.bitmap_bytes(), c.budget);
      }
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), growth_bound_line(c.bound));
    EXPECT_LE(r.bitmap_bytes_grown(), c.bound);
    EXPECT_GT(r.bitmap_bytes_grown(), c.bound - level_bytes);

    testing::internal::CaptureStderr();
    const std::uint64_t before = r.received_count_for_level(1);
    EXPECT_EQ(r.record_forward(1, c.seq + 16, kA), before);
    EXPECT_TRUE(r.received_capped_for_level(1));
    for (std::uint64_t seq = 1; seq <= 50; ++seq) r.record_forward(vt::kFinalRunLevel, seq, kA);
    EXPECT_EQ(r.received_count_for_level(vt::kFinalRunLevel), 50u);
    EXPECT_FALSE(r.received_capped_for_level(vt::kFinalRunLevel));

    r.maybe_reset_for_new_run(0, 1, kA);
    EXPECT_EQ(r.record_forward(1, c.seq, kA), 1u);
    EXPECT_EQ(r.bitmap_bytes_grown(), level_bytes);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
}

// One session's levels as the responder sees them: packets 1..count of each level in turn.
struct SessionLevel {
  std::uint16_t level;
  std::uint64_t count;
};

void record_session(vt::LoadResponder& r, const std::vector<SessionLevel>& levels) {
  for (const SessionLevel& l : levels) {
    for (std::uint64_t seq = 1; seq <= l.count; ++seq) {
      r.maybe_reset_for_new_run(l.level, seq, kA);
      r.record_forward(l.level, seq, kA);
    }
  }
}

TEST(LoadResponderRecords, EarlierLevelsGiveWayToTheFinalRun) {
  // 50-byte packets, ramp up to 16 Mbps with 100 ms levels, 1 s working runs, 6000 bytes for all
  // bitmaps: the initial working run alone takes 2155 bytes, as much again in the whole-run set.
  const std::vector<SessionLevel> ramp = {{0, 431}, {1, 107}, {2, 215}, {3, 431}, {4, 862}, {5, 1724}};
  const SessionLevel initial{0xFF00, 17240};
  const SessionLevel final_run{0xFFFF, 17240};
  const std::string refused =
      "tolvix-load: receive bitmaps reached their budget of 6000 bytes (VT_LOAD_RECV_MAX_BYTES); sequence numbers "
      "beyond it are not recorded\n";
  struct Case {
    const char* name;
    std::vector<SessionLevel> before_working;
    std::string stderr_text;
  };
  // With a knee at 16 Mbps: its confirmation, then a 4 s refinement probe at 12 Mbps, which no
  // budget of 6000 bytes can hold.
  const SessionLevel confirm{0xFD04, 1724};
  const SessionLevel refine{0xFE00, 51724};
  const std::vector<Case> cases = {
      {"no knee", ramp, ""},
      {"knee confirmed and refined", [&] {
         std::vector<SessionLevel> levels = ramp;
         levels.insert(levels.end(), {confirm, refine});
         return levels;
       }(), refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCapEnv env("6000");
    vt::LoadResponder r;
    bind_for_cap(r);
    std::vector<SessionLevel> levels = c.before_working;
    levels.push_back(initial);
    levels.push_back(final_run);
    testing::internal::CaptureStderr();
    record_session(r, levels);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);

    EXPECT_EQ(r.received_count_for_level(0xFFFF), 17240u);
    EXPECT_FALSE(r.received_capped_for_level(0xFFFF));
    EXPECT_EQ(r.received_seqs_for_level(0xFFFF).size(), 17240u);
    EXPECT_LE(r.bitmap_bytes(), 6000u);
    // The levels given back still answer count queries.
    for (const SessionLevel& l : c.before_working) {
      if (l.level == refine.level) continue;
      EXPECT_EQ(r.received_count_for_level(l.level), l.count) << l.level;
      EXPECT_FALSE(r.received_capped_for_level(l.level)) << l.level;
    }
    EXPECT_EQ(r.received_count_for_level(0xFF00), 17240u);
    EXPECT_TRUE(r.received_seqs_for_level(0xFF00).empty());
    // A late copy of a packet of a level given back counts as new.
    EXPECT_EQ(r.record_forward(0xFF00, 1, kA), 17241u);
  }
  {
    // The refinement probe itself is cut at the budget, once per session: the pinned peer's next
    // session reports it again.
    ScopedCapEnv env("6000");
    vt::LoadResponder r;
    bind_for_cap(r);
    testing::internal::CaptureStderr();
    record_session(r, {{0, 8}, {1, 100}, refine, refine});
    record_session(r, {{0, 8}, {1, 100}, refine});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), refused + refused);
  }
}

// A path that carries 16 Mbps, measured with 1200-byte packets up to 64 Mbps, 4 s working runs and
// 8 or 16 refinement rounds, at a receive cap of 2000 bytes: every level fits beside the whole
// run's set, and together they grow by far more than 4 times the cap. Every level, refinement
// probes and final run included, records each of its packets, and nothing is refused.
TEST(LoadResponderRecords, SessionWhoseLevelsFitASmallCapRecordsThemAll) {
  for (const std::uint64_t refine_rounds : {8, 16}) {
    SCOPED_TRACE(refine_rounds);
    std::vector<SessionLevel> levels = {{0, 39},    {1, 98},    {2, 197},   {3, 394},
                                        {4, 789},   {5, 1579},  {6, 3159},  {0xFD05, 3159}};
    for (std::uint64_t probe = 0; probe < 2 * refine_rounds; ++probe) {
      levels.push_back({static_cast<std::uint16_t>(0xFE00 + probe), 8000});
    }
    levels.push_back({0xFF00, 6320});
    levels.push_back({vt::kFinalRunLevel, 6320});
    ScopedCapEnv env("2000");
    vt::LoadResponder r;
    bind_for_cap(r);
    testing::internal::CaptureStderr();
    record_session(r, levels);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    for (const SessionLevel& l : levels) {
      EXPECT_EQ(r.received_count_for_level(l.level), l.count) << l.level;
      EXPECT_FALSE(r.received_capped_for_level(l.level)) << l.level;
    }
    EXPECT_EQ(r.received_seqs_for_level(vt::kFinalRunLevel).size(), 6320u);
    EXPECT_LE(r.bitmap_bytes(), 2000u);
    EXPECT_GT(r.bitmap_bytes_grown(), 4u * 2000u);
  }
}

// ---------------------------------------------------------------------------------------------
// Over sockets on 127.0.0.1

class ServingResponder : public ::testing::Test {
 protected:
  void SetUp() override {
    port = loadtest::first_bindable(loadtest::kResponderPorts,
                                    [&](std::uint16_t p) { return responder.bind("127.0.0.1", p); });
    ASSERT_NE(port, 0) << "no free port in the responder range";
    thread = std::thread([this] { responder.serve(stop); });
  }
  void TearDown() override {
    stop.store(true);
    if (thread.joinable()) thread.join();
  }

  // A client socket on `host` with a port chosen by the system.
  static std::unique_ptr<vt::UdpSocket> client(const std::string& host = "127.0.0.1") {
    auto s = vt::make_udp_socket();
    EXPECT_TRUE(s->bind(host, 0));
    return s;
  }

  void send(vt::UdpSocket& s, std::uint8_t kind, std::uint64_t seq, std::uint16_t level, std::uint16_t pad = 0) {
    vt::LoadPacket p;
    p.kind = kind;
    p.seq = seq;
    p.level = level;
    p.pad_len = pad;
    p.t_send_ns = vt::Clock::steady_now_ns();
    const auto bytes = vt::encode_load_packet(p);
    ASSERT_EQ(s.send_to(bytes.data(), bytes.size(), "127.0.0.1", port), static_cast<std::int64_t>(bytes.size()));
  }

  // The next reply within `timeout_ms`, or false.
  static bool reply(vt::UdpSocket& s, vt::LoadPacket* out, std::int32_t timeout_ms = 1000) {
    std::uint8_t buffer[2048];
    const std::int64_t n = s.recv_from(buffer, sizeof buffer, nullptr, nullptr, timeout_ms);
    return n > 0 && vt::decode_load_packet(buffer, static_cast<std::uint64_t>(n), out);
  }

  vt::LoadResponder responder;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::uint16_t port = 0;
};

TEST_F(ServingResponder, RepliesArePacedAndCarryTheCount) {
  auto c = client();
  const std::uint64_t before = vt::Clock::steady_now_ns();
  send(*c, vt::kLoadKindData, 1, 4, 1150);
  send(*c, vt::kLoadKindData, 2, 4, 1150);
  vt::LoadPacket r;
  ASSERT_TRUE(reply(*c, &r));
  EXPECT_EQ(r.kind, vt::kLoadKindReply);
  EXPECT_EQ(r.seq, 1u);
  EXPECT_EQ(r.echo_seq, 1u);
  EXPECT_EQ(r.level, 4u);
  EXPECT_EQ(r.count, 1u);
  EXPECT_EQ(r.pad_len, 0u);
  EXPECT_GE(r.t_rx_ns, before);
  EXPECT_GE(r.t_send_ns, r.t_rx_ns);
  // The second one, right behind, is not answered; should a loaded machine have taken it more
  // than 5 ms after the first, its reply must show that gap.
  const std::uint64_t first_rx = r.t_rx_ns;
  std::uint64_t replies = 1;
  if (reply(*c, &r, 15)) {
    ++replies;
    EXPECT_EQ(r.echo_seq, 2u);
    EXPECT_GT(r.t_rx_ns - first_rx, 4999999u);
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  send(*c, vt::kLoadKindReply, 3, 4);  // kind 1 counts as data
  ASSERT_TRUE(reply(*c, &r));
  ++replies;
  EXPECT_EQ(r.echo_seq, 3u);
  EXPECT_EQ(r.count, 3u);

  // A count query right after a paced reply is answered at once; an unknown level with 0.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  send(*c, vt::kLoadKindData, 4, 4);
  send(*c, vt::kLoadKindCountQuery, 5, 4);
  send(*c, vt::kLoadKindCountQuery, 1, 77);
  std::vector<vt::LoadPacket> got;
  while (got.size() < 3 && reply(*c, &r)) got.push_back(r);
  ASSERT_EQ(got.size(), 3u);
  replies += got.size();
  EXPECT_EQ(got[0].echo_seq, 4u);
  EXPECT_EQ(got[1].echo_seq, 5u);
  EXPECT_EQ(got[1].count, 4u);
  EXPECT_EQ(got[2].level, 77u);
  EXPECT_EQ(got[2].count, 0u);

  EXPECT_EQ(responder.received_count_for_level(4), 4u);
  EXPECT_EQ(responder.peer_ip(), "127.0.0.1");
  EXPECT_NE(responder.last_activity_ns.load(), 0u);
  EXPECT_NE(responder.last_peer_data_ns.load(), 0u);
  // Four data packets (1200, 1200, 50, 50) and two queries came from the pinned peer; every
  // reply went against its budget.
  EXPECT_EQ(responder.peer_budget.received_bytes(), 1200u + 1200u + 4 * 50u);
  EXPECT_EQ(responder.peer_budget.sent_bytes(), replies * 50u);
}

TEST_F(ServingResponder, CountQueriesGoToThePinnedPeerOnly) {
  auto a = client("127.0.0.1");
  auto other = client("127.0.0.2");
  vt::LoadPacket r;
  send(*a, vt::kLoadKindCountQuery, 1, 0);  // nobody pinned yet
  EXPECT_FALSE(reply(*a, &r, 150));

  send(*a, vt::kLoadKindData, 1, 2);
  ASSERT_TRUE(reply(*a, &r));
  send(*other, vt::kLoadKindCountQuery, 2, 2);
  EXPECT_FALSE(reply(*other, &r, 150));
  send(*a, vt::kLoadKindCountQuery, 2, 2);
  ASSERT_TRUE(reply(*a, &r));
  EXPECT_EQ(r.count, 1u);

  // Garbage changes nothing, not even the activity time.
  const std::uint64_t activity = responder.last_activity_ns.load();
  const std::uint8_t junk[60] = {'X'};
  a->send_to(junk, sizeof junk, "127.0.0.1", port);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(responder.last_activity_ns.load(), activity);

  // Once the peer is held, a refused source shows as activity, but not as the peer's data.
  for (std::uint64_t seq = 2; seq <= 8; ++seq) send(*a, vt::kLoadKindData, seq, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(responder.peer_ip_confirmed(), "127.0.0.1");
  const std::uint64_t peer_data = responder.last_peer_data_ns.load();
  const std::uint64_t peer_bytes = responder.peer_budget.received_bytes();
  send(*other, vt::kLoadKindData, 9, 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_GT(responder.last_activity_ns.load(), peer_data);
  EXPECT_EQ(responder.last_peer_data_ns.load(), peer_data);
  EXPECT_EQ(responder.peer_budget.received_bytes(), peer_bytes);
  EXPECT_FALSE(reply(*other, &r, 50));
  EXPECT_EQ(responder.received_count_for_level(2), 8u);
}

TEST(LoadResponderServe, ReturnsAtOnceWithoutSocketAndSoonAfterStop) {
  vt::LoadResponder unbound;
  std::atomic<bool> stop{false};
  const auto t0 = std::chrono::steady_clock::now();
  unbound.serve(stop);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(50));

  vt::LoadResponder bound;
  ASSERT_NE(loadtest::first_bindable(loadtest::kResponderPorts,
                                     [&](std::uint16_t p) { return bound.bind("127.0.0.1", p); }),
            0);
  std::thread t([&] { bound.serve(stop); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto t1 = std::chrono::steady_clock::now();
  stop.store(true);
  t.join();
  // One receive slice is 100 ms; allow for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::milliseconds(1000));
}

}  // namespace
