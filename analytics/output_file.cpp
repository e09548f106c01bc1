#include "analytics/output_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace vt {
namespace {

// Open (truncating), write, flush, close, checking the stream after each step.
bool write_checked(const std::filesystem::path& out_path, const std::string& text) {
  std::error_code ec;
  if (std::filesystem::is_directory(out_path, ec)) return false;
  std::ofstream out(out_path, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) return false;
  out.flush();
  if (!out) return false;
  out.close();
  return !out.fail();
}

}  // namespace

bool write_output_file(const std::string& path, const std::string& text, ParentDirs dirs) {
  const std::filesystem::path out_path(path);
  const std::filesystem::path parent = out_path.parent_path();
  if (dirs == ParentDirs::kCreate && !parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return false;
  }
  return write_checked(out_path, text);
}

bool output_can_be_created(const std::string& path) {
  if (path.empty() || path.back() == '/') return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

bool replace_output_file(const std::string& path, const std::string& text) {
  static std::atomic<unsigned> serial{0};
  const std::filesystem::path out_path(path);
  std::error_code ec;
  if (std::filesystem::is_directory(out_path, ec)) return false;
  std::filesystem::path temp = out_path;
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(serial.fetch_add(1));
  if (!write_checked(temp, text)) {
    std::filesystem::remove(temp, ec);
    return false;
  }
  std::filesystem::rename(temp, out_path, ec);
  if (ec) {
    std::filesystem::remove(temp, ec);
    return false;
  }
  return true;
}

}  // namespace vt
