#pragma once

// The agent's raw log: one compact JSON record per line, flushed line by line, guarded by an
// optional byte cap and a floor of free disk space. Once either would be crossed, or a line
// cannot be written, the writer is capped for good and only counts what it refuses.

#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace vt {

class SampleWriter {
 public:
  static constexpr std::uint64_t kDefaultMinFreeBytes = 268435456;  // 256 MiB

  // Limits from the environment: VT_RAW_MIN_FREE_BYTES (default 256 MiB) and VT_RAW_MAX_BYTES
  // (default 0 = no cap). The file is not opened yet.
  explicit SampleWriter(const std::string& path);
  // Limits as given (0 = no cap / no free-space check); the environment is not read.
  SampleWriter(const std::string& path, std::uint64_t max_bytes, std::uint64_t min_free_bytes);

  SampleWriter(const SampleWriter&) = delete;
  SampleWriter& operator=(const SampleWriter&) = delete;

  // Creates the missing parent directories and opens (truncates) the log. False when a directory
  // cannot be created or the file cannot be opened.
  bool open();

  // Writes the record as one line and flushes it; true only when the whole line reached the
  // stream. Safe to call from several threads.
  bool write(const nlohmann::json& record);

  // Set at construction.
  const std::string path;
  std::ofstream out;
  std::mutex mutex;
  std::uint64_t max_bytes = 0;       // 0 = no cap
  std::uint64_t min_free_bytes = 0;  // 0 = no free-space check
  // Updated under `mutex`; the owner reads them once writing has ended.
  std::uint64_t bytes_written = 0;  // every line counted with its newline
  std::uint64_t dropped = 0;        // records refused since capping, the capping one included
  std::uint64_t space_check_counter = 0;  // calls of the free-space guard modulo 256
  bool capped = false;

 private:
  // Queries the volume of the log on the first call and every 256th after; a failed query counts
  // as enough space.
  bool has_free_space();
};

// When the writer refused records, tells the user on standard error how many and after how many
// bytes (the agent's roles print this after their run).
void print_raw_log_capped(const SampleWriter& writer);

}  // namespace vt
