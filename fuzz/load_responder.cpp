// The load responder's recording of a sequence of received datagrams, as its receive loop takes
// them: each is decoded; a count query looks up its level, anything else is a data packet that
// may start a new session and is then recorded. Input: records of one byte choosing the source
// host (four hosts) and the 50 header bytes of a datagram.
//
// The receive cap is 4096 bytes: all bitmaps of the responder together must stay within it, and
// the responder's own byte total must match the bitmaps it holds.

#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "analytics/bitmap_codec.hpp"
#include "load/load_packet.hpp"
#include "load/load_runner.hpp"

namespace {

constexpr std::uint64_t kCapBytes = 4096;
constexpr std::size_t kRecordBytes = 1 + 50;
const std::string kSources[] = {"192.0.2.1", "192.0.2.2", "198.51.100.7", "203.0.113.9"};

std::uint64_t bytes_of(const std::string& base64) { return vt::SeqBitset::from_base64(base64).bytes.size(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("VT_LOAD_RECV_MAX_BYTES", std::to_string(kCapBytes).c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vt::LoadResponder responder;
  // Reads the cap; the socket on an ephemeral loopback port is never used.
  (void)responder.bind("127.0.0.1", 0);
  if (responder.recv_cap_bytes() != kCapBytes) std::abort();

  std::set<std::uint16_t> levels;
  for (std::size_t at = 0; at + kRecordBytes <= size; at += kRecordBytes) {
    const std::string& source = kSources[data[at] % 4];
    vt::LoadPacket packet;
    if (!vt::decode_load_packet(data + at + 1, kRecordBytes - 1, &packet)) continue;
    if (packet.kind == vt::kLoadKindCountQuery) {
      (void)responder.received_count_for_level(packet.level);
      continue;
    }
    responder.maybe_reset_for_new_run(packet.level, packet.seq, source);
    bool accepted = false;
    const std::uint64_t count = responder.record_forward(packet.level, packet.seq, source, &accepted);
    if (count != responder.received_count_for_level(packet.level)) std::abort();
    levels.insert(packet.level);
    if (responder.bitmap_bytes() > kCapBytes) std::abort();
  }

  std::uint64_t held = responder.received_bitset().bytes.size() + responder.reordered_bitset().bytes.size() +
                       responder.duplicated_bitset().bytes.size();
  for (const std::uint16_t level : levels) {
    held += bytes_of(responder.received_base64_for_level(level)) +
            bytes_of(responder.reordered_base64_for_level(level)) +
            bytes_of(responder.duplicated_base64_for_level(level));
  }
  if (held != responder.bitmap_bytes() || held > kCapBytes) std::abort();
  return 0;
}
