#pragma once

#include <string>

namespace vt {

// Writes a finished document to `path`: creates the parent directories, then opens (truncating),
// writes, flushes and closes, checking the stream after each step. False when any step fails, a
// path naming a directory included; the caller reports its own write-failure line.
bool write_output_file(const std::string& path, const std::string& text);

}  // namespace vt
