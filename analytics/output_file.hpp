#pragma once

#include <string>

namespace vt {

// Whether the writer creates the missing parent directories of an output path, or treats a
// missing directory as an unwritable file.
enum class ParentDirs { kCreate, kMustExist };

// Writes a finished document to `path`, whole or not at all. Creates the parent directories when
// asked to. A path that exists and is not a regular file (a device such as /dev/full, a FIFO) is
// written directly. Otherwise (a new file, or an existing regular file, also behind a symlink) the
// text goes to a temporary file created exclusively under an unpredictable name in the directory
// of `path`, with the mode of the file it replaces (a new file: 0666 less the umask); once it is
// written, flushed to disk and closed it is renamed over `path` as named, so a symlink or a hard
// link at `path` is replaced rather than written through. On any failure the temporary file is
// removed and `path` is as it was; SIGINT or SIGTERM at their default action remove it too before
// ending the process. False when any step fails, a path naming a directory included; the caller
// reports its own write-failure line. Never throws.
bool write_output_file(const std::string& path, const std::string& text,
                       ParentDirs dirs = ParentDirs::kCreate) noexcept;

// Whether a document could be written at `path` now, checked without creating anything: the path
// is not empty, does not name a directory, and its parent (the working directory for a bare file
// name) is an existing directory this process may create files in. A program that measures before
// it writes asks this first, so a wrong path never costs a measurement.
bool output_can_be_created(const std::string& path);

}  // namespace vt
