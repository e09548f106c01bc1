#pragma once

#include <string>

namespace vt {

// Whether the writer creates the missing parent directories of an output path, or treats a
// missing directory as an unwritable file.
enum class ParentDirs { kCreate, kMustExist };

// Writes a finished document to `path`: creates the parent directories when asked to, then opens
// (truncating), writes, flushes and closes, checking the stream after each step. False when any
// step fails, a path naming a directory included; the caller reports its own write-failure line.
bool write_output_file(const std::string& path, const std::string& text, ParentDirs dirs = ParentDirs::kCreate);

// Whether a document could be written at `path` now, checked without creating anything: the path
// is not empty, does not name a directory, and its parent (the working directory for a bare file
// name) is an existing directory this process may create files in. A program that measures before
// it writes asks this first, so a wrong path never costs a measurement.
bool output_can_be_created(const std::string& path);

// Replaces the file at `path` (whose directory must exist) by `text` without ever leaving it half
// written: the text goes to a temporary file in the same directory, which is then renamed over
// `path`. On failure the temporary file is removed and `path` is as it was.
bool replace_output_file(const std::string& path, const std::string& text);

}  // namespace vt
