#pragma once

#include <string>

namespace vt {

// Whether the writer creates the missing parent directories of an output path, or treats a
// missing directory as an unwritable file.
enum class ParentDirs { kCreate, kMustExist };

// Writes a finished document to `path`. Creates the parent directories when asked to.
// - A path that names one of this process's descriptors (/dev/stdout, /dev/fd/N, /proc/self/fd/N,
//   also through symlinks) is written through that descriptor, so its offset and append mode apply
//   (`> f` leaves the document followed by what the program prints next, `>> log` appends); the C
//   library's output buffers are flushed first. A non-blocking descriptor that is full (a pipe
//   whose reader is behind) is waited on until it has taken the whole document. A descriptor that
//   is not open for writing fails.
// - Any other path that exists and is not a regular file (a device such as /dev/full, a FIFO) is
//   written directly.
// - Otherwise (a new file, or an existing regular file, also behind a symlink) the file is written
//   whole or not at all: the text goes to a temporary file created exclusively under an
//   unpredictable name in the directory of `path`, readable by its owner only (0600). Once the text
//   is in it, it takes its final mode (that of the file it replaces; a new file: 0666 less the
//   umask; on a filesystem that refuses chmod, as FAT does, it keeps the mode given there), is
//   flushed to disk, closed and renamed over `path` as named, so a symlink or a hard link at
//   `path` is replaced rather than written through; then the directory is synced (a failure there
//   does not fail the write). On any failure the temporary file is removed and `path` is as
//   it was; SIGINT, SIGTERM or SIGHUP at their default action remove it too before ending the
//   process.
// False when any step fails, a path naming a directory included; the caller reports its own
// write-failure line. Never throws.
bool write_output_file(const std::string& path, const std::string& text,
                       ParentDirs dirs = ParentDirs::kCreate) noexcept;

// Whether a document could be written at `path` now, checked without creating anything: the path
// is not empty and does not name a directory; a descriptor's name names a descriptor open for
// writing; another path that exists and is no regular file can be opened for writing; otherwise
// its parent (the working directory for a bare file name) is an existing directory this process
// may create files in and, when that directory is sticky (as /tmp), an existing entry at `path` is
// this user's, or the directory is, or the process may override file owners (CAP_FOWNER), as the
// rename will require. A program that measures before it writes asks this first, so a wrong path
// never costs a measurement.
bool output_can_be_created(const std::string& path);

}  // namespace vt
