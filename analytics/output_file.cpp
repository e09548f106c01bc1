#include "analytics/output_file.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>

namespace vt {
namespace {

// ---- a temporary file is never left behind by SIGINT, SIGTERM or SIGHUP ----

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The temporary file that exists now, for the handler below; null while there is none.
std::atomic<const char*> g_temporary{nullptr};
static_assert(std::atomic<const char*>::is_always_lock_free);

// Removes the temporary file, then ends the process by the signal's default action (the signal
// raised again is held until the handler returns).
void remove_temporary_and_end(int sig) {
  if (const char* temp = g_temporary.load()) ::unlink(temp);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(sig, &default_action, nullptr);
  ::raise(sig);
}

// While it lives, the stop signals that are at their default action run the handler above; a
// handler or an ignored signal that the program set itself is left alone.
class StopSignalCleanup {
 public:
  StopSignalCleanup() {
    struct sigaction ours {};
    ours.sa_handler = remove_temporary_and_end;
    sigemptyset(&ours.sa_mask);
    for (const int sig : kStopSignals) sigaddset(&ours.sa_mask, sig);
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
      struct sigaction current {};
      installed_[i] = ::sigaction(kStopSignals[i], nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
                      current.sa_handler == SIG_DFL && ::sigaction(kStopSignals[i], &ours, nullptr) == 0;
    }
  }
  ~StopSignalCleanup() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    for (std::size_t i = 0; i < std::size(kStopSignals); ++i) {
      if (installed_[i]) ::sigaction(kStopSignals[i], &default_action, nullptr);
    }
  }
  StopSignalCleanup(const StopSignalCleanup&) = delete;
  StopSignalCleanup& operator=(const StopSignalCleanup&) = delete;

 private:
  bool installed_[std::size(kStopSignals)] = {};
};

// Runs `step` (system calls only) with the stop signals held back in this thread, so that the
// handler never sees the file and `g_temporary` disagree.
template <class Step>
auto with_stop_signals_held(Step step) {
  sigset_t stop;
  sigset_t previous;
  sigemptyset(&stop);
  for (const int sig : kStopSignals) sigaddset(&stop, sig);
  ::pthread_sigmask(SIG_BLOCK, &stop, &previous);
  const auto result = step();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return result;
}

// ---- the steps of a write ----

// Waits until a non-blocking descriptor that is full (a pipe whose reader is behind) takes more.
// True once it does, or once the descriptor has an error that the next write then reports.
bool wait_until_writable(int fd) {
  struct pollfd wanted {};
  wanted.fd = fd;
  wanted.events = POLLOUT;
  for (;;) {
    if (::poll(&wanted, 1, -1) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

// Writes all of `text` to `fd`, resuming after partial writes and interruptions, and waiting
// wherever a non-blocking descriptor is full: the reader gets the whole text, as a file does.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_until_writable(fd)) return false;
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Linux releases the descriptor even when close reports an interruption.
bool close_checked(int fd) { return ::close(fd) == 0 || errno == EINTR; }

// A path that exists and is not a regular file (a device, a FIFO) is written as it stands.
bool write_directly(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = write_all(fd, text);
  return close_checked(fd) && written;
}

// Whether descriptor `fd` of this process is open, and open for writing.
bool descriptor_takes_writes(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_RDONLY;
}

// A descriptor of this process (standard output, or one the shell opened with `4>>log`) is written
// through a duplicate of itself, so that its offset and append mode apply: the document lands
// where the descriptor stands, and what the program prints after it follows it. What the program
// printed before, still in the C library's buffers, goes out first.
bool write_through_descriptor(int fd, const std::string& text) {
  if (!descriptor_takes_writes(fd)) return false;
  std::fflush(nullptr);
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return false;
  const bool written = write_all(own, text);
  return close_checked(own) && written;
}

// 64 random bits as 16 hexadecimal digits; empty when the system gives no random bytes.
std::string random_digits() {
  std::uint64_t bits = 0;
  ssize_t got = 0;
  do {
    got = ::getrandom(&bits, sizeof bits, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof bits)) return {};
  std::string digits(16, '0');
  for (char& c : digits) {
    c = "0123456789abcdef"[bits & 0xF];
    bits >>= 4;
  }
  return digits;
}

// A hidden name beside the file `base` that nobody can guess: "." + base + "." + random digits,
// `base` cut at a character boundary so that the name stays within the 255-byte name limit.
std::string temporary_name(const std::string& base) {
  const std::string digits = random_digits();
  if (digits.empty()) return {};
  std::size_t keep = std::min<std::size_t>(base.size(), 200);
  while (keep > 0 && keep < base.size() && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
  return "." + base.substr(0, keep) + "." + digits;
}

// Creates the temporary file in `dir` exclusively (never through a symlink, never over a file that
// is there) and readable by its owner only, and records it in `g_temporary`. -1 when it cannot.
int create_temporary(const std::string& dir, const std::string& base, std::string* temp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = temporary_name(base);
    if (name.empty()) return -1;
    *temp = dir + name;
    int error = 0;
    const int fd = with_stop_signals_held([&] {
      g_temporary.store(temp->c_str());
      const int made = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      error = errno;
      if (made < 0) g_temporary.store(nullptr);
      return made;
    });
    if (fd >= 0 || error != EEXIST) return fd;
  }
  return -1;
}

// The umask of the process, read from /proc without changing it (other threads may be creating
// files); empty when /proc does not show it.
std::optional<mode_t> umask_shown_by_proc() {
  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char status[8192];
  std::size_t size = 0;
  while (size < sizeof status - 1) {
    const ssize_t n = ::read(fd, status + size, sizeof status - 1 - size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size += static_cast<std::size_t>(n);
  }
  ::close(fd);
  status[size] = '\0';
  const char* line = std::strstr(status, "\nUmask:");
  if (line == nullptr) return std::nullopt;
  char* end = nullptr;
  const unsigned long mask = std::strtoul(line + 7, &end, 8);
  if (end == line + 7 || mask > 0777) return std::nullopt;
  return static_cast<mode_t>(mask);
}

// The mode a new file takes: 0666 less the umask (set and restored at once where /proc does not
// show it).
mode_t new_file_mode() {
  std::optional<mode_t> mask = umask_shown_by_proc();
  if (!mask) {
    mask = ::umask(077);
    ::umask(*mask);
  }
  return 0666 & ~*mask;
}

// Gives the finished temporary file its final mode. A filesystem that holds no Unix modes (FAT,
// some FUSE and network filesystems) refuses chmod; the file then keeps the mode it gives, and
// the document is written all the same.
void give_final_mode(int fd, mode_t mode) { static_cast<void>(::fchmod(fd, mode)); }

// Makes the rename last through a power loss. The document is in place whether or not this works.
void sync_directory(const std::string& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// A regular file (new: no `mode`, or existing with `mode`) is written to a temporary file beside
// it, readable by its owner only until the text is in it; then the temporary file takes its final
// mode (the replaced file's, or a new file's), is flushed to disk, closed and renamed over `path`,
// and the directory is synced. On failure the temporary file is removed.
bool write_whole(const std::string& path, const std::string& text, std::optional<mode_t> mode) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return false;
  const mode_t final_mode = mode ? *mode : new_file_mode();

  static std::mutex one_at_a_time;  // `g_temporary` holds one file
  const std::lock_guard<std::mutex> lock(one_at_a_time);
  const StopSignalCleanup cleanup;
  std::string temp;
  const int fd = create_temporary(dir, base, &temp);
  if (fd < 0) return false;
  // From here on only system calls: nothing throws while `g_temporary` points into `temp`.
  bool ok = write_all(fd, text);
  if (ok) give_final_mode(fd, final_mode);
  ok = ok && ::fsync(fd) == 0;
  ok = close_checked(fd) && ok;
  ok = ok && with_stop_signals_held([&] {
         if (::rename(temp.c_str(), path.c_str()) != 0) return false;
         g_temporary.store(nullptr);
         return true;
       });
  if (!ok) {
    with_stop_signals_held([&] {
      ::unlink(temp.c_str());
      g_temporary.store(nullptr);
      return true;
    });
    return false;
  }
  sync_directory(dir);
  return true;
}

// ---- what is at an output path ----

// A name in /proc that is a number (a process, a thread, a descriptor): decimal digits without a
// leading zero. -1 for any other name.
int number_in_proc(const std::string& name) {
  if (name.empty() || name.size() > 9 || (name[0] == '0' && name.size() > 1)) return -1;
  int number = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return -1;
    number = number * 10 + (c - '0');
  }
  return number;
}

// Whether `dir` (a resolved path) lists this process's descriptors: /proc/<pid>/fd or
// /proc/<pid>/task/<tid>/fd, with <pid> as /proc names this process.
bool is_own_descriptor_dir(const std::string& dir) {
  char self[32];
  const ssize_t n = ::readlink("/proc/self", self, sizeof self);
  if (n <= 0 || n == static_cast<ssize_t>(sizeof self)) return false;
  const std::string process = "/proc/" + std::string(self, static_cast<std::size_t>(n));
  if (dir == process + "/fd") return true;
  const std::string tasks = process + "/task/";
  if (dir.rfind(tasks, 0) != 0) return false;
  const std::string task = dir.substr(tasks.size());  // "<tid>/fd"
  const std::size_t slash = task.find('/');
  return slash != std::string::npos && task.substr(slash) == "/fd" && number_in_proc(task.substr(0, slash)) >= 0;
}

// Where a path leads when it leads through /proc (its directory, symlinks followed one at a time,
// is in /proc): to one of this process's descriptors (/dev/stdout, /dev/fd/1, /proc/self/fd/1, or a
// link to one of them), or to something else there.
struct ThroughProc {
  bool through_proc = false;
  int descriptor = -1;  // the number of this process's descriptor; -1: none
};

ThroughProc follow_to_proc(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char resolved[PATH_MAX];
    if (::realpath(dir.c_str(), resolved) == nullptr) return {};
    if (std::string(resolved).rfind("/proc/", 0) == 0) {
      const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
      return {true, is_own_descriptor_dir(resolved) ? number_in_proc(name) : -1};
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    target[n] = '\0';
    path = target[0] == '/' ? std::string(target) : std::string(resolved) + "/" + target;
  }
  return {};
}

enum class OutputKind { kNew, kRegular, kDescriptor, kDirect, kDirectory };

struct Output {
  OutputKind kind = OutputKind::kNew;
  mode_t mode = 0;      // kRegular: the mode of the file
  int descriptor = -1;  // kDescriptor: its number
};

// What is at an output path, following symlinks. A descriptor's name is the descriptor, whatever
// it is open on (a regular file, when output is redirected to one, is written through it, never
// replaced). Anything else in /proc is written as it stands; nothing is created there.
Output classify(const std::string& path) {
  const ThroughProc proc = follow_to_proc(path);
  if (proc.descriptor >= 0) return {OutputKind::kDescriptor, 0, proc.descriptor};
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {proc.through_proc ? OutputKind::kDirect : OutputKind::kNew};
  if (S_ISDIR(st.st_mode)) return {OutputKind::kDirectory};
  if (S_ISREG(st.st_mode) && !proc.through_proc) return {OutputKind::kRegular, st.st_mode & 07777};
  return {OutputKind::kDirect};
}

bool create_parent_dirs(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return true;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  return !ec;
}

// Whether this process may override the owner of any file (CAP_FOWNER in its effective set).
bool may_override_file_owners() {
  __user_cap_header_struct header {};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, sets) != 0) return false;
  return (sets[CAP_TO_INDEX(CAP_FOWNER)].effective & CAP_TO_MASK(CAP_FOWNER)) != 0;
}

// In a sticky directory (S_ISVTX, as /tmp) a rename replaces an existing name (the entry itself, a
// symlink included) only for the owner of that entry or of the directory, or for a process that
// may override file owners: what the writer's rename would refuse is refused here.
bool sticky_directory_lets_replace(const struct stat& dir, const std::string& path) {
  if ((dir.st_mode & S_ISVTX) == 0) return true;
  struct stat entry {};
  if (::lstat(path.c_str(), &entry) != 0) return true;  // a new name
  const uid_t user = ::geteuid();
  return entry.st_uid == user || dir.st_uid == user || may_override_file_owners();
}

}  // namespace

bool write_output_file(const std::string& path, const std::string& text, ParentDirs dirs) noexcept {
  try {
    if (dirs == ParentDirs::kCreate && !create_parent_dirs(path)) return false;
    const Output output = classify(path);
    switch (output.kind) {
      case OutputKind::kNew:
        return write_whole(path, text, std::nullopt);
      case OutputKind::kRegular:
        return write_whole(path, text, output.mode);
      case OutputKind::kDescriptor:
        return write_through_descriptor(output.descriptor, text);
      case OutputKind::kDirect:
        return write_directly(path, text);
      case OutputKind::kDirectory:
        return false;
    }
    return false;
  } catch (...) {
    return false;
  }
}

bool output_can_be_created(const std::string& path) {
  if (path.empty() || path.back() == '/') return false;
  const Output output = classify(path);
  switch (output.kind) {
    case OutputKind::kDirectory:
      return false;
    case OutputKind::kDescriptor:
      return descriptor_takes_writes(output.descriptor);
    case OutputKind::kDirect:
      return ::access(path.c_str(), W_OK) == 0;
    case OutputKind::kNew:
    case OutputKind::kRegular:
      break;
  }
  struct stat st {};
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::access(dir.c_str(), W_OK | X_OK) == 0 && sticky_directory_lets_replace(st, path);
}

}  // namespace vt
