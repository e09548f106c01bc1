/*
 * Starts built programs as child processes and collects what they print, with helpers for paths,
 * files and scratch directories. A Process forks, points the child's stdin at /dev/null and its
 * stdout and stderr at files in a directory the caller gives, then runs the program. Its wait
 * method checks on the child until it ends or a deadline passes, then reads both files into a
 * RunResult. run_program pairs a Process with a TempDir, whose destructor deletes those files only
 * after their contents have been read. A Process that wait never reaped is killed and reaped by
 * its destructor.
 */
#pragma once

// Test helpers: run one of the built programs and capture what it prints, and a scratch
// directory removed when the test ends.

#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

inline std::string bin_path(const std::string& program) {
  // TOLVIX_BIN_DIR must be defined when compiling; bin_path("server") yields that directory plus
  // "/server".
  return std::string(TOLVIX_BIN_DIR) + "/" + program;
}

inline std::string source_path(const std::string& relative) {
  return std::string(TOLVIX_SOURCE_DIR) + "/" + relative;
}

inline std::string read_file(const std::filesystem::path& path) {
  // A file that cannot be opened gives an empty string, not an error.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A fresh directory under the system temp dir, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    // The name joins the process id and a random number; create_directory returns false when the
    // name already exists, so up to 100 names are tried before giving up.
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto candidate = std::filesystem::temp_directory_path() /
                       ("tolvix-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(candidate, ec)) {
        path_ = candidate;
        return;
      }
    }
    throw std::runtime_error("cannot create a temporary directory");
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  int exit_code = -1;  // -1 when the program did not exit normally (killed, timed out)
  std::string out;
  std::string err;
  bool timed_out = false;
};

// A program running in the background; its output goes to files in `dir`.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args,
          const std::filesystem::path& dir, const std::map<std::string, std::string>& env = {}) {
    static int counter = 0;
    // The counter gives each Process in this test process its own pair of output files within a
    // shared directory.
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    out_path_ = dir / ("stdout-" + tag + ".txt");
    err_path_ = dir / ("stderr-" + tag + ".txt");
    // The argument strings are built before the fork, so the child only has to take pointers into
    // them.
    std::vector<std::string> argv_store;
    argv_store.push_back(program);
    argv_store.insert(argv_store.end(), args.begin(), args.end());
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      const int out_fd = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int in_fd = ::open("/dev/null", O_RDONLY);
      // Exit code 127 is the child's answer when a redirection or the exec fails, and wait reports
      // it as exit_code 127.
      if (out_fd < 0 || err_fd < 0 || in_fd < 0) ::_exit(127);
      ::dup2(in_fd, 0);
      ::dup2(out_fd, 1);
      ::dup2(err_fd, 2);
      std::vector<char*> argv;
      // execv needs a null-terminated array of char pointers; data() on a non-const string gives a
      // writable pointer.
      for (auto& a : argv_store) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(program.c_str(), argv.data());
      ::_exit(127);
    }
  }
  ~Process() {
    // Killing and then reaping keeps a child from outliving the test or staying behind as a
    // zombie.
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits up to `timeout`; on timeout the program is killed and `timed_out` is set.
  RunResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    RunResult r;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      // With WNOHANG, waitpid returns 0 while the child still runs, so the loop checks again every
      // 10 ms until the deadline.
      const pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        r.timed_out = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reaped_ = true;
    // A killed or signalled child leaves exit_code at -1.
    if (!r.timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    r.out = read_file(out_path_);
    r.err = read_file(err_path_);
    return r;
  }

  // Whether the program has ended, without reaping it.
  bool has_exited() const {
    if (reaped_) return true;
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so a later wait still gets its status; any waitid error
    // counts as exited.
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    // info starts zeroed, so si_pid stays 0 while the child is still running.
    return info.si_pid != 0;
  }

  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  std::string current_stdout() const { return read_file(out_path_); }
  std::string current_stderr() const { return read_file(err_path_); }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
};

// Runs a built program (by name, from the bin dir) to completion.
inline RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                             const std::map<std::string, std::string>& env = {},
                             std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  TempDir scratch;
  Process p(bin_path(program), args, scratch.path(), env);
  // The output is read into strings here, before scratch is destroyed along with the files.
  return p.wait(timeout);
}

}  // namespace testsupport
