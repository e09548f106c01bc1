#include "agent/sample_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.hpp"

namespace {

namespace fs = std::filesystem;
using testsupport::read_file;
using testsupport::read_lines;
using testsupport::TempDir;

// Sets (or unsets) one environment variable for the life of the object, then restores it.
class EnvVar {
 public:
  EnvVar(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A record whose compact line is exactly `n` bytes (n >= 8), without the newline.
nlohmann::json record_of_length(std::size_t n) {
  nlohmann::json r = {{"k", std::string(n - 8, 'x')}};
  EXPECT_EQ(r.dump().size(), n);
  return r;
}

TEST(SampleWriter, EnvironmentValues) {
  struct Case {
    std::optional<std::string> text;
    std::uint64_t expected;
  };
  const std::uint64_t dflt = 268435456;
  const Case cases[] = {
      {std::nullopt, dflt},
      {"", dflt},
      {"abc", dflt},
      {"4096abc", 4096},
      {"  \t77", 77},
      {"+12", 12},
      {"0", 0},
      {"-1", UINT64_MAX},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", dflt},
      {"0x10", 0},
      {" ", dflt},
  };
  EnvVar max_unset("VT_RAW_MAX_BYTES", std::nullopt);
  for (const auto& c : cases) {
    EnvVar floor("VT_RAW_MIN_FREE_BYTES", c.text);
    vt::SampleWriter w("unused.ndjson");
    EXPECT_EQ(w.min_free_bytes, c.expected) << (c.text ? "'" + *c.text + "'" : "unset");
    EXPECT_EQ(w.max_bytes, 0u);
  }
  EnvVar floor("VT_RAW_MIN_FREE_BYTES", "5");
  EnvVar max("VT_RAW_MAX_BYTES", " 1000 bytes");
  vt::SampleWriter w("unused.ndjson");
  EXPECT_EQ(w.max_bytes, 1000u);
  EXPECT_EQ(w.min_free_bytes, 5u);
  // The constructor with explicit limits ignores the environment.
  vt::SampleWriter given("unused.ndjson", 7, 0);
  EXPECT_EQ(given.max_bytes, 7u);
  EXPECT_EQ(given.min_free_bytes, 0u);
}

TEST(SampleWriter, ByteCapBoundary) {
  // Lines of 299 bytes + newline: 3 fit under 1000 and exactly into 900; the 4th caps the writer.
  for (const char* cap : {"1000", "900"}) {
    TempDir dir;
    EnvVar max("VT_RAW_MAX_BYTES", cap);
    EnvVar floor("VT_RAW_MIN_FREE_BYTES", "0");
    vt::SampleWriter w(dir.file("raw.ndjson"));
    ASSERT_TRUE(w.open());
    const nlohmann::json r = record_of_length(299);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(w.write(r)) << cap << " line " << i;
    EXPECT_EQ(w.bytes_written, 900u);
    EXPECT_FALSE(w.capped);
    EXPECT_FALSE(w.write(r));
    EXPECT_TRUE(w.capped);
    EXPECT_FALSE(w.write(record_of_length(8)));  // even a small record once capped
    EXPECT_FALSE(w.write(r));
    EXPECT_EQ(w.dropped, 3u) << cap;
    EXPECT_EQ(w.bytes_written, 900u);
    EXPECT_EQ(fs::file_size(dir.file("raw.ndjson")), 900u);
  }
}

TEST(SampleWriter, LinesAreCompactSortedAndFlushed) {
  TempDir dir;
  vt::SampleWriter w(dir.file("raw.ndjson"), 0, 0);
  ASSERT_TRUE(w.open());
  nlohmann::json r = nlohmann::json::object();
  r["zeta"] = 1u;
  r["alpha"] = "caf\xc3\xa9";
  r["Beta"] = nullptr;
  r["mid"] = {{"y", true}, {"x", 2u}};
  ASSERT_TRUE(w.write(r));
  ASSERT_TRUE(w.write(nlohmann::json::object()));
  // Read while the writer is still open: every line is on disk already.
  const std::string expected =
      "{\"Beta\":null,\"alpha\":\"caf\xc3\xa9\",\"mid\":{\"x\":2,\"y\":true},\"zeta\":1}\n{}\n";
  EXPECT_EQ(read_file(dir.file("raw.ndjson")), expected);
  EXPECT_EQ(w.bytes_written, expected.size());
  EXPECT_EQ(w.dropped, 0u);
}

TEST(SampleWriter, FreeSpaceFloor) {
  TempDir dir;
  {
    // A floor no volume can meet: the very first record caps the writer, the log stays empty.
    vt::SampleWriter w(dir.file("full.ndjson"), 0, UINT64_MAX);
    ASSERT_TRUE(w.open());
    EXPECT_FALSE(w.write(record_of_length(20)));
    EXPECT_TRUE(w.capped);
    EXPECT_FALSE(w.write(record_of_length(20)));
    EXPECT_EQ(w.dropped, 2u);
    EXPECT_EQ(w.bytes_written, 0u);
    EXPECT_EQ(fs::file_size(dir.file("full.ndjson")), 0u);
  }
  {
    // Floor 0: the guard never runs and its counter stays 0.
    vt::SampleWriter w(dir.file("nofloor.ndjson"), 0, 0);
    ASSERT_TRUE(w.open());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(w.write(record_of_length(20)));
    EXPECT_EQ(w.space_check_counter, 0u);
  }
  {
    // A floor of one byte is met; the volume is queried on the first line and every 256th.
    vt::SampleWriter w(dir.file("floor.ndjson"), 0, 1);
    ASSERT_TRUE(w.open());
    EXPECT_TRUE(w.write(record_of_length(20)));
    EXPECT_EQ(w.space_check_counter, 1u);
    for (int i = 1; i < 256; ++i) ASSERT_TRUE(w.write(record_of_length(20)));
    EXPECT_EQ(w.space_check_counter, 0u);
    EXPECT_TRUE(w.write(record_of_length(20)));
    EXPECT_EQ(w.space_check_counter, 1u);
  }
}

TEST(SampleWriter, OpenCreatesDirectoriesAndTruncates) {
  TempDir dir;
  const std::string nested = (dir.path() / "a" / "b" / "raw.ndjson").string();
  {
    vt::SampleWriter w(nested, 0, 0);
    ASSERT_TRUE(w.open());
    ASSERT_TRUE(w.write(record_of_length(30)));
  }
  EXPECT_EQ(fs::file_size(nested), 31u);
  {
    // Existing directories are fine; an earlier log is truncated.
    vt::SampleWriter w(nested, 0, 0);
    ASSERT_TRUE(w.open());
    EXPECT_EQ(fs::file_size(nested), 0u);
  }
}

TEST(SampleWriter, OpenFailures) {
  TempDir dir;
  testsupport::write_file(dir.file("plain"), "x");
  {
    // The parent "directory" is a regular file: open fails before the file is tried, and a
    // later record fails at the stream, caps the writer and is counted.
    vt::SampleWriter w(dir.file("plain") + "/sub/raw.ndjson", 0, 0);
    EXPECT_FALSE(w.open());
    EXPECT_FALSE(w.write(record_of_length(10)));
    EXPECT_TRUE(w.capped);
    EXPECT_EQ(w.dropped, 1u);
    EXPECT_EQ(w.bytes_written, 0u);
  }
  {
    // The path names a directory: the file itself cannot be opened; records are refused
    // without being counted.
    vt::SampleWriter w(dir.path().string(), 0, 0);
    EXPECT_FALSE(w.open());
    EXPECT_FALSE(w.write(record_of_length(10)));
    EXPECT_FALSE(w.write(record_of_length(10)));
    EXPECT_FALSE(w.capped);
    EXPECT_EQ(w.dropped, 0u);
  }
  EXPECT_EQ(read_file(dir.file("plain")), "x");
}

TEST(SampleWriter, ConcurrentWritersKeepLinesWhole) {
  TempDir dir;
  vt::SampleWriter w(dir.file("raw.ndjson"), 0, 0);
  ASSERT_TRUE(w.open());
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < 4; ++t) {
    threads.emplace_back([&w, t] {
      for (unsigned i = 0; i < 200; ++i) w.write({{"i", i}, {"pad", std::string(50 + t, 'p')}, {"t", t}});
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = read_lines(dir.file("raw.ndjson"));
  ASSERT_EQ(lines.size(), 800u);
  std::vector<unsigned> next(4, 0);
  for (const auto& line : lines) {
    const auto j = nlohmann::json::parse(line);
    const unsigned t = j.at("t").get<unsigned>();
    ASSERT_LT(t, 4u);
    EXPECT_EQ(j.at("i").get<unsigned>(), next[t]++);  // each thread's lines in its own order
    EXPECT_EQ(j.at("pad").get<std::string>().size(), 50 + t);
  }
  EXPECT_EQ(w.bytes_written, fs::file_size(dir.file("raw.ndjson")));
}

}  // namespace
