#pragma once

// The load report (vantorel.load_report.v2) built from a session's result, and its later
// correction to forward truth from the peer's receive record.

#include <string>

#include <nlohmann/json.hpp>

#include "analytics/bitmap_codec.hpp"
#include "load/load_types.hpp"

namespace vt {

// Round-trip report: the loss figures that rest on the answered set are written as null and
// marked uncorrected; the working point keeps its numeric loss and delivered rate.
nlohmann::json load_result_to_json(const LoadResult& result, const std::string& direction);

// Forward-truth report: every loss figure of the final working run is computed from `received`,
// the set of sequence numbers the responder itself received.
nlohmann::json load_result_to_json(const LoadResult& result, const std::string& direction,
                                   const SeqBitset& received);

// For a report whose final working run got no reply and no count: nothing measured its working
// point, so each of the working point's loss_pct, delivered_mbps, delivered_payload_mbps,
// delivered_l2_mbps and rtt_p50_ms that is present becomes null. Other members stay.
void null_unmeasured_working_point(nlohmann::json& report);

// Rewrites a round-trip report (any JSON value) into forward truth from the peer's received set
// and its optional reordered and duplicated sets. The JSON library's exceptions escape: a value
// that is not an object, a missing working_point, a member of the wrong type; so does
// std::bad_alloc. The report, read from outside input, is then taken apart without allocating
// (release_json), and so is every member the correction replaces.
nlohmann::json patch_report_forward_truth(nlohmann::json report, const SeqBitset& received,
                                          const SeqBitset* reordered, const SeqBitset* duplicated);

}  // namespace vt
