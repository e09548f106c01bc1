#include "analytics/output_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <system_error>

namespace vt {
namespace {

// ---- a temporary file is never left behind by SIGINT or SIGTERM ----

constexpr int kStopSignals[] = {SIGINT, SIGTERM};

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

// While it lives, SIGINT and SIGTERM that are at their default action run the handler above; a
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

// Runs `step` (system calls only) with SIGINT and SIGTERM held back in this thread, so that the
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

// Writes all of `text` to `fd`, resuming after partial writes and interruptions.
bool write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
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
// is there) with mode 0666 less the umask, and records it in `g_temporary`. -1 when it cannot.
int create_temporary(const std::string& dir, const std::string& base, std::string* temp) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = temporary_name(base);
    if (name.empty()) return -1;
    *temp = dir + name;
    int error = 0;
    const int fd = with_stop_signals_held([&] {
      g_temporary.store(temp->c_str());
      const int made = ::open(temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      error = errno;
      if (made < 0) g_temporary.store(nullptr);
      return made;
    });
    if (fd >= 0 || error != EEXIST) return fd;
  }
  return -1;
}

// A regular file (new: no `mode`, or existing with `mode`) is written to a temporary file beside
// it, which is renamed over `path` once written, flushed to disk and closed; on failure the
// temporary file is removed.
bool write_whole(const std::string& path, const std::string& text, std::optional<mode_t> mode) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) return false;

  static std::mutex one_at_a_time;  // `g_temporary` holds one file
  const std::lock_guard<std::mutex> lock(one_at_a_time);
  const StopSignalCleanup cleanup;
  std::string temp;
  const int fd = create_temporary(dir, base, &temp);
  if (fd < 0) return false;
  // From here on only system calls: nothing throws while `g_temporary` points into `temp`.
  bool ok = (!mode || ::fchmod(fd, *mode) == 0) && write_all(fd, text) && ::fsync(fd) == 0;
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
  }
  return ok;
}

// Whether `path` names a descriptor (/dev/stdout, /dev/fd/1, /proc/self/fd/1): it leads through
// /proc, following its symlinks one at a time. Such a path may lead to a regular file when output
// is redirected to one, but replacing it would replace the link, not write the file.
bool names_a_descriptor(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    char resolved[PATH_MAX];
    if (::realpath(dir.c_str(), resolved) == nullptr) return false;
    if (std::string(resolved).rfind("/proc/", 0) == 0) return true;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    path = target[0] == '/' ? std::string(target) : std::string(resolved) + "/" + target;
  }
  return false;
}

// What is at an output path, following symlinks.
enum class OutputKind { kNew, kRegular, kDirect, kDirectory };

OutputKind classify(const std::string& path, mode_t* mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return OutputKind::kNew;
  *mode = st.st_mode;
  if (S_ISDIR(st.st_mode)) return OutputKind::kDirectory;
  return S_ISREG(st.st_mode) && !names_a_descriptor(path) ? OutputKind::kRegular : OutputKind::kDirect;
}

bool create_parent_dirs(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return true;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  return !ec;
}

}  // namespace

bool write_output_file(const std::string& path, const std::string& text, ParentDirs dirs) noexcept {
  try {
    if (dirs == ParentDirs::kCreate && !create_parent_dirs(path)) return false;
    mode_t mode = 0;
    switch (classify(path, &mode)) {
      case OutputKind::kNew:
        return write_whole(path, text, std::nullopt);
      case OutputKind::kRegular:
        return write_whole(path, text, mode & 07777);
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
  mode_t mode = 0;
  switch (classify(path, &mode)) {
    case OutputKind::kDirectory:
      return false;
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
  return ::access(dir.c_str(), W_OK | X_OK) == 0;
}

}  // namespace vt
