#include "analytics/output_file.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace vt {

bool write_output_file(const std::string& path, const std::string& text) {
  const std::filesystem::path out_path(path);
  const std::filesystem::path parent = out_path.parent_path();
  std::error_code ec;
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, ec);
    if (ec) return false;
  }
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

}  // namespace vt
