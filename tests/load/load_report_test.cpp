/*
 * Tests load_result_to_json, null_unmeasured_working_point and patch_report_forward_truth.
 * load_result_to_json has two forms. In the round-trip form, loss figures that need the peer's
 * receive record are null and flagged uncorrected. In the forward-truth form, the working run's
 * loss, burst model, confidence and timeline are computed from a given set of received sequence
 * numbers. patch_report_forward_truth applies that same correction to a report already written as
 * JSON. Helpers build a sample LoadResult and round-trip reports from it. The tests pin member
 * names, number types and the exact text, and show which members a correction changes. They also
 * check that repeating a correction changes nothing, that malformed input surfaces as
 * nlohmann::json exceptions, and that huge counts stay bounded.
 */
#include "load/load_report.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "analytics/bitmap_codec.hpp"
#include "load/load_types.hpp"

namespace {

using json = nlohmann::json;

// Sets every sequence number from first to last, both included.
vt::SeqBitset set_of_range(std::uint64_t first, std::uint64_t last) {
  vt::SeqBitset s;
  for (std::uint64_t i = first; i <= last; ++i) s.set(i);
  return s;
}

vt::RampLevel level(double offered, double delivered, double rtt, double loss) {
  vt::RampLevel l;
  l.offered_mbps = offered;
  l.delivered_mbps = delivered;
  l.rtt_p50_ms = rtt;
  l.loss_pct = loss;
  l.steady_rtt_p50_ms = rtt + 100.0;  // never written
  return l;
}

// A small but complete session result: two ramp levels, a refinement probe, a back-off trace and a
// two-window timeline, 1200-byte datagrams.
vt::LoadResult sample_result() {
  vt::LoadResult r;
  r.ramp.push_back(level(1.0, 1.0, 0.5, 0.0));
  // Sender-limited with send failures, so the golden text shows both members written on a ramp
  // level.
  r.ramp.push_back(level(2.0, 1.5, 30.25, 25.0));
  r.ramp.back().sender_limited = true;
  r.ramp.back().local_send_failures = 3;
  r.knee.found = true;
  r.knee.knee_index = 1;
  // 12.66 over a 1266-byte L1 frame is 0.01 Mbps per byte, which makes the layer figures in the
  // golden text round: 12.0, 12.28, 12.46.
  r.knee.capacity_mbps = 12.66;
  r.knee.trigger = "latency";
  r.working_mbps = 1.0;
  r.offered_count = 20;
  // These are the figures the round-trip form keeps in working_point: 0.9 of 1.0 delivered with 10
  // % loss.
  r.working_level = level(1.0, 0.9, 0.75, 10.0);
  r.burst_model.p = 0.125;
  r.burst_model.r = 0.5;
  r.burst_model.loss_rate = 0.1;
  r.burst_model.mean_burst_len = 2.0;
  r.burst_model.mean_gap_len = 9.0;
  r.burst_model.burst_count = 1;
  r.burst_model.total = 20;
  r.burst_model.lost = 2;
  // Eighteen of the twenty offered packets; in the round-trip form burst_loss and confidence are
  // still written as nulls.
  r.received = set_of_range(1, 18);
  // Paired by index: sequence 1 took 0.5 ms and sequence 11 took 1.5 ms.
  r.rtt_seqs = {1, 11};
  r.rtt_ms = {0.5, 1.5};
  vt::TimelineWindow w0;
  w0.duration_ms = 1000.0;
  w0.rtt_p50_ms = 0.5;
  w0.rtt_p95_ms = 0.5;
  w0.rtt_p99_ms = 0.5;
  w0.rtt_max_ms = 0.5;
  w0.loss_samples = 10;
  w0.reorder_pct = 10.0;
  // The second window copies the first, then differs in start, loss, burst, reordering and
  // duplication, so a test can tell which window a figure came from.
  vt::TimelineWindow w1 = w0;
  w1.t_ms = 1000.0;
  w1.loss_pct = 20.0;
  w1.max_burst_loss_packets = 2;
  w1.reorder_pct = 0.0;
  w1.duplicate_pct = 12.5;
  r.working_timeline = {w0, w1};
  r.timeline_duration_ms = 2000;
  r.timeline_window_ms = 1000;
  // A refinement probe flagged indeterminate, so the golden text shows that member on probes.
  vt::RampLevel probe = level(1.5, 1.5, 0.5, 0.0);
  probe.indeterminate = true;
  r.refine_probes = {probe};
  r.capacity_refined = true;
  r.latency_budget_ms = 20.5;
  // Fields in order: rate, RTT sample count, median RTT, bloated flag and phase name, as the
  // golden document lists them.
  r.backoff_trace.push_back({1.0, 2, 1.5, false, "initial"});
  r.backoff_trace.push_back({1.0, 2, 1.5, false, "final"});
  r.datagram_bytes = 1200;
  return r;
}

// nlohmann::json keeps object members sorted by key by default, so the list comes out in
// alphabetical order.
std::vector<std::string> keys_of(const json& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

// Members written only when datagram_bytes is nonzero.
const std::vector<std::string> kLayerMembers = {"capacity_l2_mbps", "capacity_l3_mbps", "capacity_payload_mbps"};
const std::vector<std::string> kDeliveredLayerMembers = {"delivered_l2_mbps", "delivered_payload_mbps"};

TEST(LoadReport, EmptyResultInBothForms) {
  const vt::LoadResult empty;
  // Round-trip form, and forward-truth form with a set holding nothing.
  const std::vector<json> docs = {vt::load_result_to_json(empty, "A_TO_B"),
                                  vt::load_result_to_json(empty, "loopback", vt::SeqBitset{})};
  for (const json& doc : docs) {
    SCOPED_TRACE(doc.dump());
    // Must be a floating value: 0.0, not the integer 0.
    EXPECT_TRUE(doc["capacity_mbps"].is_number_float());
    EXPECT_EQ(doc["capacity_mbps"], 0.0);
    for (const char* key : {"ramp", "refine_probes", "backoff_trace", "working_timeline"}) {
      EXPECT_EQ(doc[key], json::array()) << key;
    }
    EXPECT_EQ(doc["framing"]["datagram_bytes"], 0u);
    // An overhead of 0 is written as 66.
    EXPECT_EQ(doc["framing"]["l1_overhead_bytes"], 66u);
    // With datagram_bytes 0 only the L1 layer is reported and no layer members appear.
    EXPECT_EQ(doc["framing"]["layers_reported"], json({"l1"}));
    for (const auto& key : kLayerMembers) EXPECT_FALSE(doc.contains(key)) << key;
    for (const auto& key : kDeliveredLayerMembers) EXPECT_FALSE(doc["working_point"].contains(key)) << key;
    EXPECT_EQ(keys_of(doc["working_point"]),
              (std::vector<std::string>{"delivered_mbps", "latency_backed_off", "loss_pct", "memory_capped",
                                        "offered_count", "offered_mbps", "rtt_p50_ms"}));
    EXPECT_EQ(doc["knee"]["trigger"], "");  // no knee: the empty string, not null
    EXPECT_EQ(doc["working_point"]["delivered_mbps"], 0.0);
  }
}

TEST(LoadReport, LayerConversions) {
  struct Case {
    std::uint32_t datagram;
    std::uint32_t overhead;
    double capacity;
    double delivered;
    std::uint32_t written_overhead;
    double l2, l3, payload, delivered_l2, delivered_payload;
  };
  // 12.66 over a 1266-byte frame is 0.01 Mbps per byte, so 1200 payload bytes give 12.0, and the
  // L2 and L3 figures correspond to 1246 and 1228 bytes. With a 50-byte datagram, 11.6 / 116 = 0.1
  // per byte gives 5.0, 7.8 and 9.6. The second row's delivered 6.33 is 0.005 per byte, so 6.0 and
  // 6.23.
  const std::vector<Case> cases = {
      {1200, 66, 12.66, 12.66, 66, 12.46, 12.28, 12.0, 12.46, 12.0},
      {1200, 0, 12.66, 6.33, 66, 12.46, 12.28, 12.0, 6.23, 6.0},  // 0 is taken as 66
      {50, 66, 11.6, 0.0, 66, 9.6, 7.8, 5.0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.datagram) + "/" + std::to_string(c.overhead));
    vt::LoadResult r;
    r.datagram_bytes = c.datagram;
    r.l1_overhead_bytes = c.overhead;
    r.knee.capacity_mbps = c.capacity;
    r.working_level.delivered_mbps = c.delivered;
    const json doc = vt::load_result_to_json(r, "A_TO_B");
    EXPECT_EQ(doc["framing"]["l1_overhead_bytes"], c.written_overhead);
    EXPECT_EQ(doc["framing"]["layers_reported"], json({"l1", "l2", "l3", "payload"}));
    EXPECT_DOUBLE_EQ(doc["capacity_l2_mbps"].get<double>(), c.l2);
    EXPECT_DOUBLE_EQ(doc["capacity_l3_mbps"].get<double>(), c.l3);
    EXPECT_DOUBLE_EQ(doc["capacity_payload_mbps"].get<double>(), c.payload);
    EXPECT_DOUBLE_EQ(doc["working_point"]["delivered_l2_mbps"].get<double>(), c.delivered_l2);
    EXPECT_DOUBLE_EQ(doc["working_point"]["delivered_payload_mbps"].get<double>(), c.delivered_payload);
  }
}

TEST(LoadReport, RoundTripFormNullsTheSetFigures) {
  // No set is passed, so this is the round-trip form.
  const json doc = vt::load_result_to_json(sample_result(), "B_TO_A");
  EXPECT_EQ(doc["direction"], "B_TO_A");
  EXPECT_EQ(doc["loss_method"], "round_trip");
  EXPECT_EQ(doc["forward_truth_corrected"], false);
  EXPECT_EQ(doc["loss_warning"],
            "burst_loss/confidence/working_timeline loss are not measured here -- they need the peer's receive "
            "record (run `tolvix-load recompute` with the forward record the peer wrote in a two-way run). "
            "working_point % and RTT are real.");
  const json& burst = doc["burst_loss"];
  // The nine figures checked below, plus model and uncorrected.
  EXPECT_EQ(burst.size(), 11u);
  for (const char* key : {"p", "r", "loss_rate", "loss_pct", "mean_burst_len", "mean_gap_len", "burst_count",
                          "lost_packets", "total_packets"}) {
    EXPECT_TRUE(burst[key].is_null()) << key;
  }
  EXPECT_EQ(burst["model"], "gilbert_elliott");
  EXPECT_EQ(burst["uncorrected"], true);
  // The confidence block carries the same nulls and flag, with loss_reliable false rather than
  // null.
  EXPECT_EQ(doc["confidence"], json::parse(R"({"loss_pct":null,"loss_reliable":false,"loss_samples":null,
                                              "loss_upper95_pct":null,"uncorrected":true})"));
  for (const json& w : doc["working_timeline"]) {
    EXPECT_TRUE(w["loss_pct"].is_null());
    EXPECT_TRUE(w["loss_samples"].is_null());
    EXPECT_TRUE(w["max_burst_loss_packets"].is_null());
  }
  // The session's own timeline keeps its times, round trips, reordering and duplication.
  EXPECT_EQ(doc["working_timeline"][0]["reorder_pct"], 10.0);
  EXPECT_EQ(doc["working_timeline"][1]["duplicate_pct"], 12.5);
  EXPECT_EQ(doc["working_timeline"][1]["t_ms"], 1000.0);
  // The builder never nulls the working point: the working level's own figures.
  EXPECT_EQ(doc["working_point"]["loss_pct"], 10.0);
  EXPECT_EQ(doc["working_point"]["delivered_mbps"], 0.9);
}

// A final run that got nothing back: the working point's measured figures become null, those
// present only; everything else stays.
TEST(LoadReport, UnmeasuredWorkingPointIsNull) {
  // The members a final run measures. The L2 and payload ones exist only with a nonzero
  // datagram_bytes, as without_layers shows by lacking them.
  const std::vector<std::string> measured = {"delivered_l2_mbps", "delivered_mbps", "delivered_payload_mbps",
                                             "loss_pct", "rtt_p50_ms"};
  vt::LoadResult without_layers = sample_result();
  without_layers.datagram_bytes = 0;
  for (const vt::LoadResult& r : {sample_result(), without_layers}) {
    SCOPED_TRACE(r.datagram_bytes);
    const json before = vt::load_result_to_json(r, "A_TO_B");
    json doc = before;
    vt::null_unmeasured_working_point(doc);
    // Erasing the measured keys from both copies and comparing what remains shows nothing else
    // changed.
    json rest = doc;
    json rest_before = before;
    for (const std::string& key : measured) {
      ASSERT_EQ(doc["working_point"].contains(key), before["working_point"].contains(key)) << key;
      if (doc["working_point"].contains(key)) {
        EXPECT_TRUE(doc["working_point"][key].is_null()) << key;
      }
      rest["working_point"].erase(key);
      rest_before["working_point"].erase(key);
    }
    EXPECT_EQ(rest, rest_before);
  }
  // Values that are not a report are left as they are.
  for (const char* text : {"[1]", R"({"working_point":3})", "{}"}) {
    json v = json::parse(text);
    // A non-object root or working_point is returned unchanged and does not throw.
    vt::null_unmeasured_working_point(v);
    EXPECT_EQ(v, json::parse(text));
  }
}

// The forward-truth form: every loss figure of the final run from the given set.
TEST(LoadReport, ForwardTruthFormFromTheSet) {
  struct Case {
    std::uint64_t planned;
    vt::SeqBitset received;
    double offered;
    std::uint64_t lost;
    double loss_pct;
    double delivered;
    bool reliable;
  };
  // Sequence numbers above the planned count are ignored: loss stays at 10 of 1000.
  vt::SeqBitset with_strays = set_of_range(1, 990);
  for (std::uint64_t s = 1001; s <= 1100; ++s) with_strays.set(s);  // late or stray numbers above N
  // Delivered is offered × (1 − loss): 10 × 0.99 = 9.9. With 999 planned, 10 lost is 1.001 % and
  // 10 × 989/999 = 9.8999. loss_reliable is true at 1000 planned and false at 999 and at 0.
  const std::vector<Case> cases = {
      {1000, set_of_range(1, 990), 10.0, 10, 1.0, 9.9, true},
      {1000, with_strays, 10.0, 10, 1.0, 9.9, true},
      {999, set_of_range(1, 989), 10.0, 10, 10.0 * 100.0 / 999.0, 9.8998998998999, false},
      {0, set_of_range(1, 10), 10.0, 0, 0.0, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planned);
    vt::LoadResult r = sample_result();
    r.offered_count = c.planned;
    r.working_level.offered_mbps = c.offered;
    // RTT samples at sequences 1 and 600 land in different windows, so the second window's median
    // is 4.0.
    r.rtt_seqs = {1, 600};
    r.rtt_ms = {2.0, 4.0};
    const json doc = vt::load_result_to_json(r, "loopback", c.received);
    EXPECT_EQ(doc["loss_method"], "forward_truth");
    EXPECT_EQ(doc["forward_truth_corrected"], true);
    EXPECT_FALSE(doc.contains("loss_warning"));
    EXPECT_FALSE(doc["burst_loss"].contains("uncorrected"));
    EXPECT_FALSE(doc["confidence"].contains("uncorrected"));
    EXPECT_EQ(doc["burst_loss"]["lost_packets"], c.lost);
    EXPECT_EQ(doc["burst_loss"]["total_packets"], c.planned);
    EXPECT_EQ(doc["working_point"]["loss_pct"], c.loss_pct);
    EXPECT_DOUBLE_EQ(doc["working_point"]["delivered_mbps"].get<double>(), c.delivered);
    EXPECT_EQ(doc["confidence"]["loss_reliable"], c.reliable);
    EXPECT_EQ(doc["confidence"]["loss_samples"], c.planned);
    // Nothing planned: every burst and confidence figure is 0.0 and no timeline is built.
    if (c.planned == 0) {
      EXPECT_EQ(doc["working_timeline"], json::array());
      for (const char* key : {"p", "r", "loss_rate", "loss_pct", "mean_burst_len", "mean_gap_len"}) {
        EXPECT_EQ(doc["burst_loss"][key], 0.0) << key;
      }
      EXPECT_EQ(doc["confidence"]["loss_upper95_pct"], 0.0);
      continue;
    }
    // A fresh timeline from the set: the stored one (with reordering) is not used.
    const json& windows = doc["working_timeline"];
    ASSERT_EQ(windows.size(), 2u);
    for (const json& w : windows) {
      EXPECT_EQ(w["reorder_pct"], 0.0);
      EXPECT_EQ(w["duplicate_pct"], 0.0);
      EXPECT_TRUE(w["loss_samples"].is_number_unsigned());
    }
    EXPECT_EQ(windows[0]["loss_pct"], 0.0);
    // The ten lost sequence numbers sit at the end of the planned range, so the second window
    // holds them as one burst.
    EXPECT_EQ(windows[1]["max_burst_loss_packets"], 10u);
    EXPECT_EQ(windows[1]["rtt_p50_ms"], 4.0);
  }
}

// The whole document as the command line writes it: key order, floating against integer members,
// two-space indentation and the trailing newline.
TEST(LoadReport, GoldenRoundTripDocument) {
  // dump(2) plus a newline reproduces what the command line writes. The comparison is byte for
  // byte, so any change in key names, integer against floating values or number formatting shows
  // here.
  const std::string text = vt::load_result_to_json(sample_result(), "A_TO_B").dump(2) + "\n";
  const std::string golden = R"({
  "backoff_trace": [
    {
      "bloated": false,
      "phase": "initial",
      "rate_mbps": 1.0,
      "rtt_median_ms": 1.5,
      "rtt_samples": 2
    },
    {
      "bloated": false,
      "phase": "final",
      "rate_mbps": 1.0,
      "rtt_median_ms": 1.5,
      "rtt_samples": 2
    }
  ],
  "burst_loss": {
    "burst_count": null,
    "loss_pct": null,
    "loss_rate": null,
    "lost_packets": null,
    "mean_burst_len": null,
    "mean_gap_len": null,
    "model": "gilbert_elliott",
    "p": null,
    "r": null,
    "total_packets": null,
    "uncorrected": true
  },
  "capacity_l2_mbps": 12.46,
  "capacity_l3_mbps": 12.28,
  "capacity_mbps": 12.66,
  "capacity_payload_mbps": 12.0,
  "confidence": {
    "loss_pct": null,
    "loss_reliable": false,
    "loss_samples": null,
    "loss_upper95_pct": null,
    "uncorrected": true
  },
  "direction": "A_TO_B",
  "forward_truth_corrected": false,
  "framing": {
    "datagram_bytes": 1200,
    "l1_overhead_bytes": 66,
    "layers_reported": [
      "l1",
      "l2",
      "l3",
      "payload"
    ],
    "note": "all *_mbps are L1 wire rate (datagram + framing); *_payload/_l2/_l3 give other layers",
    "rate_layer": "l1_wire",
    "vlan_tagged": false
  },
  "knee": {
    "capacity_refined": true,
    "found": true,
    "trigger": "latency",
    "working_mbps": 1.0
  },
  "latency_budget_ms": 20.5,
  "loss_method": "round_trip",
  "loss_warning": "burst_loss/confidence/working_timeline loss are not measured here -- they need the peer's receive record (run `tolvix-load recompute` with the forward record the peer wrote in a two-way run). working_point % and RTT are real.",
  "ramp": [
    {
      "delivered_mbps": 1.0,
      "local_send_failures": 0,
      "loss_pct": 0.0,
      "offered_mbps": 1.0,
      "rtt_p50_ms": 0.5,
      "sender_limited": false
    },
    {
      "delivered_mbps": 1.5,
      "local_send_failures": 3,
      "loss_pct": 25.0,
      "offered_mbps": 2.0,
      "rtt_p50_ms": 30.25,
      "sender_limited": true
    }
  ],
  "refine_probes": [
    {
      "delivered_mbps": 1.5,
      "indeterminate": true,
      "loss_pct": 0.0,
      "offered_mbps": 1.5,
      "rtt_p50_ms": 0.5
    }
  ],
  "schema": "vantorel.load_report.v2",
  "working_point": {
    "delivered_l2_mbps": 0.8857819905213271,
    "delivered_mbps": 0.9,
    "delivered_payload_mbps": 0.8530805687203792,
    "latency_backed_off": false,
    "loss_pct": 10.0,
    "memory_capped": false,
    "offered_count": 20,
    "offered_mbps": 1.0,
    "rtt_p50_ms": 0.75
  },
  "working_timeline": [
    {
      "duplicate_pct": 0.0,
      "duration_ms": 1000.0,
      "loss_pct": null,
      "loss_samples": null,
      "max_burst_loss_packets": null,
      "reorder_pct": 10.0,
      "rtt_max_ms": 0.5,
      "rtt_p50_ms": 0.5,
      "rtt_p95_ms": 0.5,
      "rtt_p99_ms": 0.5,
      "t_ms": 0.0
    },
    {
      "duplicate_pct": 12.5,
      "duration_ms": 1000.0,
      "loss_pct": null,
      "loss_samples": null,
      "max_burst_loss_packets": null,
      "reorder_pct": 0.0,
      "rtt_max_ms": 0.5,
      "rtt_p50_ms": 0.5,
      "rtt_p95_ms": 0.5,
      "rtt_p99_ms": 0.5,
      "t_ms": 1000.0
    }
  ]
}
)";
  // 0.9 × 1246 / 1266 and 0.9 × 1200 / 1266 give the long L2 and payload decimals in the expected
  // text.
  EXPECT_EQ(text, golden);
}

// ---- correction to forward truth ----

// A round-trip report as the command line writes it for `windows` windows of the given durations.
json round_trip_report(std::uint64_t offered_count, double offered_mbps, const std::vector<double>& durations) {
  // Built from the sample result so framing and the other members are realistic. Windows are laid
  // back to back with reorder 50 and median 7 ms, so a correction that rewrites reorder_pct is
  // visible while the median must stay.
  vt::LoadResult r = sample_result();
  r.offered_count = offered_count;
  r.working_level.offered_mbps = offered_mbps;
  r.working_timeline.clear();
  double t = 0.0;
  for (const double d : durations) {
    vt::TimelineWindow w;
    w.t_ms = t;
    w.duration_ms = d;
    w.rtt_p50_ms = 7.0;
    w.reorder_pct = 50.0;
    r.working_timeline.push_back(w);
    t += d;
  }
  return vt::load_result_to_json(r, "A_TO_B");
}

// The corrected working point of 98 packets received of 100 planned at 10 Mbps, 1200-byte datagrams.
void expect_working_point_of_98_in_100(const json& wp) {
  // 2 of 100 lost is 2 %; delivered is 10 × 0.98 = 9.8, and the layer rates scale 9.8 by 1200 and
  // 1246 over 1266.
  EXPECT_EQ(wp["loss_pct"], 2.0);
  EXPECT_EQ(wp["delivered_mbps"], 9.8);
  EXPECT_EQ(wp["delivered_payload_mbps"], 1200.0 * 9.8 / 1266.0);
  EXPECT_EQ(wp["delivered_l2_mbps"], 1246.0 * 9.8 / 1266.0);
}

TEST(ReportCorrection, HandComputedExample) {
  // {1..98} received of 100 planned at 10 Mbps, 51 out of order, two 1000 ms windows.
  const vt::SeqBitset received = vt::SeqBitset::from_base64("////////////////Aw==");
  ASSERT_EQ(received.count, 98u);
  ASSERT_EQ(received.max_seq, 98u);
  vt::SeqBitset reordered;
  // Sequence 51 is marked reordered; it falls in the second window.
  reordered.set(51);
  const json before = round_trip_report(100, 10.0, {1000.0, 1000.0});
  const json doc = vt::patch_report_forward_truth(before, received, &reordered, nullptr);

  EXPECT_EQ(doc["loss_method"], "forward_truth");
  EXPECT_EQ(doc["forward_truth_corrected"], true);
  EXPECT_FALSE(doc.contains("loss_warning"));
  expect_working_point_of_98_in_100(doc["working_point"]);
  // Sequences 99 and 100 form one burst of length 2 after a run of 98 good packets. So p = 1/98
  // for leaving the good state, r = 1/2 = 0.5, mean gap 98, and loss rate 2/100 = 0.02.
  EXPECT_EQ(doc["burst_loss"], json::parse(R"({"burst_count":1,"loss_pct":2.0,"loss_rate":0.02,"lost_packets":2,
      "mean_burst_len":2.0,"mean_gap_len":98.0,"model":"gilbert_elliott","p":0.01020408163265306,"r":0.5,
      "total_packets":100})"));
  EXPECT_EQ(doc["burst_loss"]["p"], 1.0 / 98.0);
  // 100 samples do not make the loss reliable; the upper bound is compared exactly as computed.
  EXPECT_EQ(doc["confidence"], json::parse(R"({"loss_pct":2.0,"loss_reliable":false,"loss_samples":100,
      "loss_upper95_pct":5.864836835683521})"));
  const json& w = doc["working_timeline"];
  ASSERT_EQ(w.size(), 2u);
  // 100 planned over two equal windows gives 50 samples each. Both losses fall in the second
  // window: 2/50 = 4 %.
  EXPECT_EQ(w[0]["loss_pct"], 0.0);
  EXPECT_EQ(w[0]["loss_samples"], 50u);
  EXPECT_EQ(w[0]["reorder_pct"], 0.0);
  EXPECT_EQ(w[1]["loss_pct"], 4.0);
  EXPECT_EQ(w[1]["loss_samples"], 50u);
  EXPECT_EQ(w[1]["max_burst_loss_packets"], 2u);
  // One reordered sequence over the 48 received in the second window (51 to 98) is 1/48 = 2.0833
  // %. The stored reorder of 50 % is replaced in both windows.
  EXPECT_EQ(w[1]["reorder_pct"], 2.0833333333333335);
  EXPECT_EQ(w[1]["duplicate_pct"], 0.0);
  EXPECT_TRUE(w[1]["loss_samples"].is_number_unsigned());
  EXPECT_TRUE(w[1]["reorder_pct"].is_number_float());

  // Everything else stands as it was.
  json untouched = doc;
  json original = before;
  for (json* d : {&untouched, &original}) {
    for (const char* key : {"loss_method", "forward_truth_corrected", "loss_warning", "burst_loss", "confidence"}) {
      d->erase(key);
    }
    for (const char* key : {"loss_pct", "delivered_mbps", "delivered_payload_mbps", "delivered_l2_mbps"}) {
      (*d)["working_point"].erase(key);
    }
    for (json& win : (*d)["working_timeline"]) {
      for (const char* key : {"loss_pct", "loss_samples", "max_burst_loss_packets", "reorder_pct", "duplicate_pct"}) {
        win.erase(key);
      }
    }
  }
  EXPECT_EQ(untouched, original);

  // Correcting the corrected report again changes nothing.
  EXPECT_EQ(vt::patch_report_forward_truth(doc, received, &reordered, nullptr), doc);
}

// A report whose working point was not measured, or that carries a warning of an older wording,
// is corrected all the same: loss and delivered rates from the record, the warning removed; the
// round-trip median nothing measured stays null.
TEST(ReportCorrection, UnmeasuredWorkingPointAndAnyWarning) {
  json before = round_trip_report(100, 10.0, {1000.0});
  // Nulls the working point's measured figures, as a final run that got nothing back writes them.
  vt::null_unmeasured_working_point(before);
  json old_warning = round_trip_report(100, 10.0, {1000.0});
  old_warning["loss_warning"] =
      "burst_loss/confidence/working_timeline loss are not measured here -- they need the peer's receive record "
      "(run `vt-load recompute`, or use the console). working_point % and RTT are real.";
  for (const json& report : {before, old_warning}) {
    const json doc = vt::patch_report_forward_truth(report, set_of_range(1, 98), nullptr, nullptr);
    EXPECT_FALSE(doc.contains("loss_warning"));
    expect_working_point_of_98_in_100(doc["working_point"]);
    // rtt_p50_ms is not taken from the record: it keeps the report's value, null included.
    EXPECT_EQ(doc["working_point"]["rtt_p50_ms"], report["working_point"]["rtt_p50_ms"]);
  }
  EXPECT_TRUE(vt::patch_report_forward_truth(before, set_of_range(1, 98), nullptr, nullptr)["working_point"]
                  ["rtt_p50_ms"].is_null());
}

TEST(ReportCorrection, EdgeCases) {
  const vt::SeqBitset nothing = vt::SeqBitset::from_base64("");
  {
    SCOPED_TRACE("an empty record: everything lost");
    const json doc = vt::patch_report_forward_truth(round_trip_report(100, 10.0, {1000.0}), nothing, nullptr, nullptr);
    EXPECT_EQ(doc["working_point"]["loss_pct"], 100.0);
    EXPECT_EQ(doc["working_point"]["delivered_mbps"], 0.0);
    EXPECT_EQ(doc["burst_loss"]["lost_packets"], 100u);
    EXPECT_EQ(doc["working_timeline"][0]["loss_pct"], 100.0);
    EXPECT_EQ(doc["working_timeline"][0]["max_burst_loss_packets"], 100u);
  }
  {
    SCOPED_TRACE("offered_count 0: zeros, no window rewritten");
    // Zero planned packets: figures come out 0 with no division by zero, and the windows stay as
    // written.
    const json before = round_trip_report(0, 10.0, {1000.0});
    const json doc = vt::patch_report_forward_truth(before, set_of_range(1, 5), nullptr, nullptr);
    EXPECT_EQ(doc["working_point"]["delivered_mbps"], 0.0);
    EXPECT_EQ(doc["burst_loss"]["total_packets"], 0u);
    EXPECT_EQ(doc["confidence"]["loss_samples"], 0u);
    EXPECT_EQ(doc["working_timeline"], before["working_timeline"]);
  }
  {
    SCOPED_TRACE("windows of 1000, 1000 and 600 ms: three rebuilt");
    // 26 planned packets over 2600 ms are split by duration: 26 × 1000 / 2600 = 10 for each full
    // window and 26 × 600 / 2600 = 6 for the last.
    const json doc = vt::patch_report_forward_truth(round_trip_report(26, 1.0, {1000.0, 1000.0, 600.0}),
                                                    set_of_range(1, 26), nullptr, nullptr);
    for (const json& w : doc["working_timeline"]) {
      EXPECT_EQ(w["loss_pct"], 0.0);
      EXPECT_EQ(w["reorder_pct"], 0.0);  // no reordered set given
    }
    EXPECT_EQ(doc["working_timeline"][0]["loss_samples"], 10u);
    EXPECT_EQ(doc["working_timeline"][2]["loss_samples"], 6u);
  }
  {
    SCOPED_TRACE("durations all 0 or absent: nothing built");
    // Windows with no usable duration leave the timeline exactly as it was.
    json before = round_trip_report(10, 1.0, {0.0, 0.0});
    before["working_timeline"][1].erase("duration_ms");
    const json doc = vt::patch_report_forward_truth(before, set_of_range(1, 10), nullptr, nullptr);
    EXPECT_EQ(doc["working_timeline"], before["working_timeline"]);
  }
  {
    SCOPED_TRACE("framing: 12.66 Mbps forward gives 12.0 payload and 12.46 L2");
    // 12.66 / 1266 = 0.01 per byte, so 1200 and 1246 bytes give 12.0 and 12.46.
    json before = round_trip_report(100, 12.66, {1000.0});
    const json doc = vt::patch_report_forward_truth(before, set_of_range(1, 100), nullptr, nullptr);
    EXPECT_DOUBLE_EQ(doc["working_point"]["delivered_payload_mbps"].get<double>(), 12.0);
    EXPECT_DOUBLE_EQ(doc["working_point"]["delivered_l2_mbps"].get<double>(), 12.46);
    // Without framing, or with datagram_bytes 0, the layer rates keep their old values; a missing
    // layer member is not created.
    json no_framing = before;
    no_framing.erase("framing");
    json zero_datagram = before;
    zero_datagram["framing"]["datagram_bytes"] = 0;
    for (const json& r : {no_framing, zero_datagram}) {
      const json d = vt::patch_report_forward_truth(r, set_of_range(1, 100), nullptr, nullptr);
      EXPECT_EQ(d["working_point"]["delivered_payload_mbps"], before["working_point"]["delivered_payload_mbps"]);
      EXPECT_EQ(d["working_point"]["delivered_l2_mbps"], before["working_point"]["delivered_l2_mbps"]);
    }
    json no_layers = before;
    no_layers["working_point"].erase("delivered_l2_mbps");
    const json d = vt::patch_report_forward_truth(no_layers, set_of_range(1, 100), nullptr, nullptr);
    EXPECT_FALSE(d["working_point"].contains("delivered_l2_mbps"));
  }
  {
    SCOPED_TRACE("a minimal report");
    // Only working_point is required. Absent members take defaults, so an absent offered_count
    // gives loss 0.0 and no timeline member is created.
    const json doc = vt::patch_report_forward_truth(json::parse(R"({"working_point":{}})"), nothing, nullptr, nullptr);
    EXPECT_EQ(doc["loss_method"], "forward_truth");
    EXPECT_EQ(doc["working_point"]["loss_pct"], 0.0);
    EXPECT_FALSE(doc.contains("working_timeline"));
  }
}

TEST(ReportCorrection, ErrorsAreTheLibrarysExceptions) {
  const vt::SeqBitset s = set_of_range(1, 3);
  struct Case {
    const char* report;
    const char* what;  // stable start of the library's message
  };
  // The root is read with at(); working_point, framing and each window with value(); and numbers
  // by typed conversion. Each wrong shape therefore raises the matching library error: 304 or 403
  // at the root, 306 for a non-object, 302 for a string or null where a number is read.
  const std::vector<Case> cases = {
      {"[1]", "[json.exception.type_error.304] cannot use at() with array"},
      {"{}", "[json.exception.out_of_range.403] key 'working_point' not found"},
      {R"({"working_point":3})", "[json.exception.type_error.306] cannot use value() with number"},
      {R"({"working_point":{},"framing":[]})", "[json.exception.type_error.306] cannot use value() with array"},
      {R"({"working_point":{},"working_timeline":[{"duration_ms":1},2]})",
       "[json.exception.type_error.306] cannot use value() with number"},
      {R"({"working_point":{"offered_mbps":"10"}})", "[json.exception.type_error.302] type must be number, but is string"},
      {R"({"working_point":{"offered_count":"10"}})", "[json.exception.type_error.302] type must be number, but is string"},
      {R"({"working_point":{},"working_timeline":[{"duration_ms":null}]})",
       "[json.exception.type_error.302] type must be number, but is null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    try {
      vt::patch_report_forward_truth(json::parse(c.report), s, nullptr, nullptr);
      ADD_FAILURE() << "no exception";
    } catch (const json::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.what);
    }
  }
}

// Counts and durations from the file cannot make the correction walk or allocate beyond the
// received bitmap and the report's own windows.
TEST(ReportCorrection, HostileNumbersStayBounded) {
  // A window of 67108863 ms beside one of 1 ms must not make the rebuild scale with that duration:
  // the result keeps two windows, with 1 and 0 samples.
  json report = round_trip_report(100, 10.0, {1.0, 67108863.0});
  const json small = vt::patch_report_forward_truth(report, set_of_range(1, 1000), nullptr, nullptr);
  EXPECT_EQ(small["working_timeline"].size(), 2u);
  EXPECT_EQ(small["working_timeline"][0]["loss_samples"], 1u);
  EXPECT_EQ(small["working_timeline"][1]["loss_samples"], 0u);

  // A planned count at the 64-bit maximum: lost is that maximum minus the 1000 received, and the
  // window count is unchanged.
  report["working_point"]["offered_count"] = std::numeric_limits<std::uint64_t>::max();
  const json doc = vt::patch_report_forward_truth(report, set_of_range(1, 1000), nullptr, nullptr);
  EXPECT_EQ(doc["burst_loss"]["lost_packets"], std::numeric_limits<std::uint64_t>::max() - 1000);
  EXPECT_EQ(doc["working_timeline"].size(), 2u);

  // Floating values out of every integer range convert without undefined behaviour.
  report["working_point"]["offered_count"] = 1e300;
  report["framing"]["datagram_bytes"] = -1.5;
  EXPECT_NO_THROW(vt::patch_report_forward_truth(report, set_of_range(1, 10), nullptr, nullptr));
}

}  // namespace
