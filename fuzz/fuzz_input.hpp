#pragma once

// Helpers shared by the fuzz targets: splitting one input into the several documents a reader
// takes, handing bytes to readers that take a file path, and a path for a program's output.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

namespace vt::fuzz {

// The input cut at its first `max_parts - 1` NUL bytes (a NUL never appears in the JSON or NDJSON
// text the readers take, so the seeds stay readable text with NUL separators).
inline std::vector<std::string_view> split_parts(const std::uint8_t* data, std::size_t size,
                                                 std::size_t max_parts) {
  std::vector<std::string_view> parts;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (parts.size() + 1 < max_parts) {
    const std::size_t nul = all.find('\0', start);
    if (nul == std::string_view::npos) break;
    parts.push_back(all.substr(start, nul - start));
    start = nul + 1;
  }
  parts.push_back(all.substr(start));
  return parts;
}

// An anonymous in-memory file reached through a path, for readers that open files by name.
// Rewritten in place for each input; nothing touches the disk.
class MemFile {
 public:
  MemFile() : fd_(::memfd_create("tolvix-fuzz", MFD_CLOEXEC)) {
    if (fd_ < 0) std::abort();
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemFile() { ::close(fd_); }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;

  // Replaces the content by `bytes` and returns the path to open.
  const std::string& hold(std::string_view bytes) {
    if (::ftruncate(fd_, 0) != 0) std::abort();
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (n <= 0) std::abort();
      done += static_cast<std::size_t>(n);
    }
    return path_;
  }

  const std::string& path() const { return path_; }

 private:
  int fd_;
  std::string path_;
};

// A path for a program's output in a private directory made at start-up, in memory (/dev/shm)
// where the system has it. The checked writer creates its temporary file beside the output and
// renames it over the path, which it cannot do for a MemFile's /proc/self/fd path.
class OutputPath {
 public:
  OutputPath() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                           ? std::filesystem::path("/dev/shm")
                                           : std::filesystem::temp_directory_path();
    std::string dir = (base / "tolvix-fuzz-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) std::abort();
    dir_ = dir;
    path_ = dir + "/out";
  }
  ~OutputPath() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  OutputPath(const OutputPath&) = delete;
  OutputPath& operator=(const OutputPath&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};

// Runs a program's main function (renamed when its file was included) with these arguments.
template <class Main>
int run_program(Main main_function, std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return main_function(static_cast<int>(args.size()), argv.data());
}

// The program's result and error lines are not looked at.
inline void silence_program_output() {
  std::cout.rdbuf(nullptr);
  std::cerr.rdbuf(nullptr);
}

}  // namespace vt::fuzz
