/*
 * Implements the raw-log writer. The constructors fix the byte cap and the free-space floor, open
 * prepares the file, and each write serialises one record, checks both guards, then appends and
 * flushes the line under the writer's mutex. Any refusal after the stream is working latches
 * `capped`; from then on every call only counts a drop.
 */
#include "agent/sample_writer.hpp"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <system_error>

namespace vt {

namespace {

// An unsigned decimal environment value as strtoull reads it (leading blanks skipped, a sign
// accepted, trailing text ignored); the default when unset, empty, without digits or too large.
std::uint64_t env_u64(const char* name, std::uint64_t fallback) {
  const char* text = std::getenv(name);
  // Unset or empty both fall back.
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(text, &end, 10);
  // Text without leading digits leaves end at the start, and an out-of-range value sets ERANGE;
  // both give the fallback.
  if (end == text || errno == ERANGE) return fallback;
  return static_cast<std::uint64_t>(value);
}

std::filesystem::path directory_of(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has no parent, so "." points the space query at the current directory.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

SampleWriter::SampleWriter(const std::string& path) : path(path) {
  min_free_bytes = env_u64("VT_RAW_MIN_FREE_BYTES", kDefaultMinFreeBytes);
  max_bytes = env_u64("VT_RAW_MAX_BYTES", 0);
}

SampleWriter::SampleWriter(const std::string& path, std::uint64_t max_bytes,
                           std::uint64_t min_free_bytes)
    : path(path), max_bytes(max_bytes), min_free_bytes(min_free_bytes) {}

bool SampleWriter::open() {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    // A failed directory creation returns before the file is tried.
    if (ec) return false;
  }
  out.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
  return out.is_open() && out.good();
}

bool SampleWriter::write(const nlohmann::json& record) {
  std::lock_guard<std::mutex> lock(mutex);
  // Before capping, a stream whose open failed refuses the record without counting a drop.
  if (out.fail() && !capped) return false;
  if (capped) {
    ++dropped;
    return false;
  }
  const std::string line = record.dump();
  const std::uint64_t n = line.size();
  // The +1 is the newline. Example: cap 1000 with 990 written accepts a 9-byte line (1000 in
  // total) but caps on a 10-byte one (1001).
  if (max_bytes != 0 && bytes_written + n + 1 > max_bytes) {
    ++dropped;
    capped = true;
    return false;
  }
  if (!has_free_space()) {
    ++dropped;
    capped = true;
    return false;
  }
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.put('\n');
  // Flushing each line keeps the file complete up to the last accepted record if the process
  // stops.
  out.flush();
  if (out.fail()) {
    ++dropped;
    capped = true;
    return false;
  }
  // Counted only after a successful flush, so bytes_written matches what reached the stream.
  bytes_written += n + 1;
  return true;
}

bool SampleWriter::has_free_space() {
  if (min_free_bytes == 0) return true;
  const std::uint64_t c = space_check_counter;
  // The disk is queried when c is 0: on the first call and then once every 256 calls.
  space_check_counter = (c + 1) % 256;
  if (c != 0) return true;
  std::error_code ec;
  const std::filesystem::space_info info = std::filesystem::space(directory_of(path), ec);
  // An error reading the volume never caps the writer.
  if (ec) return true;
  return static_cast<std::uint64_t>(info.available) >= min_free_bytes;
}

void print_raw_log_capped(const SampleWriter& writer) {
  if (writer.dropped == 0) return;
  std::cerr << "tolvix-agent: raw log capped, dropped " << writer.dropped << " sample(s) after "
            << writer.bytes_written
            << " bytes (disk/size guard; VT_RAW_MAX_BYTES/VT_RAW_MIN_FREE_BYTES)\n";
}

}  // namespace vt
