// Output paths as the shell and other users make them: a document sent to a descriptor (`--out
// /dev/stdout > f`, `>> log`, `--out /dev/fd/4 4>>f`) and an output in a sticky directory that the
// program's user may not replace.

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fat_mount.hpp"
#include "support/process.hpp"
#include "support/tcp_ports.hpp"

namespace {

using nlohmann::json;
using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

// A descriptor the program starts with: a file opened with `flags` (for writing), or closed when
// `path` is empty.
struct Descriptor {
  int fd;
  std::string path;
  int flags = O_TRUNC;
};

// The argument vector of a built program: its path, then `args`.
class ProgramArgv {
 public:
  ProgramArgv(const std::string& program, const std::vector<std::string>& args)
      : strings_{testsupport::bin_path(program)} {
    strings_.insert(strings_.end(), args.begin(), args.end());
    for (std::string& a : strings_) pointers_.push_back(a.data());
    pointers_.push_back(nullptr);
  }
  // Replaces this process with the program; returns only when that fails.
  void exec() { ::execv(pointers_[0], pointers_.data()); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

// Runs a built program with standard input from /dev/null and the descriptors given (standard
// output and error among them), as `user` unless that is root. The exit code, -1 when it did not
// exit within `timeout` or could not be started.
int run_with(const std::string& program, const std::vector<std::string>& args, const std::vector<Descriptor>& fds,
             uid_t user = 0, const std::map<std::string, std::string>& env = {},
             std::chrono::seconds timeout = std::chrono::seconds(60)) {
  ProgramArgv argv(program, args);
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0) ::_exit(127);
    for (const Descriptor& d : fds) {
      if (d.path.empty()) {
        ::close(d.fd);
        continue;
      }
      const int opened = ::open(d.path.c_str(), O_WRONLY | O_CREAT | d.flags, 0644);
      if (opened < 0 || ::dup2(opened, d.fd) < 0) ::_exit(127);
      if (opened != d.fd) ::close(opened);
    }
    if (user != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(126);
    argv.exec();
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const char* const kReport =
    R"({"direction": "A_TO_B", "capacity_mbps": 100.0, "working_point": {"loss_pct": 1.0, "rtt_p50_ms": 10.0}})";

// The profile builder's two logs.
std::vector<std::string> profile_logs() {
  const std::string fixtures = testsupport::source_path("tests/profile/fixtures/");
  return {"--agent-a-log", fixtures + "summary_a.ndjson", "--agent-b-log", fixtures + "summary_b.ndjson"};
}

// A program that writes a document at once, with the line it prints after writing it at `out`.
struct Writer {
  std::string program;
  std::vector<std::string> args;  // before "--out PATH"
  std::string schema;
  std::string (*line)(const std::string& out);
};

std::vector<Writer> writers(const std::string& report) {
  return {
      {"tolvix-load", {"scenario", "--report", report}, "vantorel.wan_emulator_scenario.v1",
       [](const std::string& out) { return "tolvix-load: wrote replay scenario " + out + "\n"; }},
      {"tolvix-profile-build", profile_logs(), "vantorel.network_profile.v2", [](const std::string& out) { return out + "\n"; }},
  };
}

// `text` is `before`, then a whole document of `schema` in the programs' form, then `after`.
void expect_document_between(const std::string& text, const std::string& before, const std::string& schema,
                             const std::string& after) {
  ASSERT_GE(text.size(), before.size() + after.size()) << text;
  EXPECT_EQ(text.substr(0, before.size()), before);
  EXPECT_EQ(text.substr(text.size() - after.size()), after);
  const std::string document = text.substr(before.size(), text.size() - before.size() - after.size());
  const json parsed = json::parse(document, nullptr, false);
  ASSERT_FALSE(parsed.is_discarded()) << document;
  EXPECT_EQ(document, parsed.dump(2) + "\n");
  EXPECT_EQ(parsed.value("schema", ""), schema);
}

// A document sent to a descriptor is written where the descriptor stands: after what a `>>` file
// held, and ahead of the line the program prints next, which follows it on standard output.
TEST(OutputPathsCli, DocumentOnADescriptorLandsWhereTheDescriptorStands) {
  TempDir dir;
  write_file(dir.file("report.json"), kReport);
  const std::string long_text(4500, 'x');
  const struct {
    int fd;
    int flags;
    std::string before;  // what the file held
  } cases[] = {
      {1, O_TRUNC, ""},                       // > f
      {1, O_APPEND, "earlier line\n"},        // >> log
      {4, O_APPEND, long_text + "\n"},        // 4>>f
      {4, O_TRUNC, ""},                       // 4>f
  };
  for (const Writer& w : writers(dir.file("report.json"))) {
    for (const auto& c : cases) {
      const std::string out = c.fd == 1 ? "/dev/stdout" : "/dev/fd/" + std::to_string(c.fd);
      SCOPED_TRACE(w.program + " --out " + out + (c.flags == O_APPEND ? " appending" : ""));
      write_file(dir.file("target.txt"), c.before);
      write_file(dir.file("stdout.txt"), "");
      std::vector<std::string> args = w.args;
      args.insert(args.end(), {"--out", out});
      std::vector<Descriptor> fds = {{c.fd, dir.file("target.txt"), c.flags}, {2, dir.file("stderr.txt")}};
      if (c.fd != 1) fds.push_back({1, dir.file("stdout.txt")});
      const int code = run_with(w.program, args, fds);
      EXPECT_EQ(code, 0) << read_file(dir.file("stderr.txt"));
      EXPECT_EQ(read_file(dir.file("stderr.txt")), "");
      expect_document_between(read_file(dir.file("target.txt")), c.before, w.schema, c.fd == 1 ? w.line(out) : "");
      if (c.fd != 1) {
        EXPECT_EQ(read_file(dir.file("stdout.txt")), w.line(out));
      }
    }
  }
}

// What a program wrote into a pipe and how it ended.
struct PipedRun {
  int code = -1;  // -1 when it did not exit within the time given
  std::string out;
};

// Runs a built program with standard output a non-blocking pipe of `pipe_bytes` (0: the system's
// default size), as some parents hand their children, and standard error to `err`. Nothing reads
// the pipe until `late` has passed, so the program finds it full.
PipedRun run_into_nonblocking_pipe(const std::string& program, const std::vector<std::string>& args,
                                   const std::string& err, int pipe_bytes, std::chrono::milliseconds late) {
  PipedRun run;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return run;
  if ((pipe_bytes != 0 && ::fcntl(ends[1], F_SETPIPE_SZ, pipe_bytes) != pipe_bytes) ||
      ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK) != 0) {
    ::close(ends[0]);
    ::close(ends[1]);
    return run;
  }
  ProgramArgv argv(program, args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int error = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || error < 0 || ::dup2(in, 0) < 0 || ::dup2(ends[1], 1) < 0 || ::dup2(error, 2) < 0) ::_exit(127);
    argv.exec();
    ::_exit(127);
  }
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    return run;
  }
  std::this_thread::sleep_for(late);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char chunk[65536];
  for (;;) {
    struct pollfd readable {ends[0], POLLIN, 0};
    if (::poll(&readable, 1, 100) > 0) {
      const ssize_t n = ::read(ends[0], chunk, sizeof chunk);
      if (n <= 0) break;
      run.out.append(chunk, static_cast<std::size_t>(n));
    }
    if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
  }
  ::close(ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A non-blocking pipe that is full is waited on: its late reader gets the whole document and the
// program succeeds. A device scenario many times the size of the pipe, and
// a profile through a pipe of 4 KiB.
TEST(OutputPathsCli, FullNonBlockingPipeIsWaitedOn) {
  TempDir dir;
  std::string report = R"({"direction": "A_TO_B", "capacity_mbps": 100.0, "working_timeline": [)";
  for (int i = 0; i < 1000; ++i) {
    report += (i == 0 ? "" : ",") + std::string(R"({"t_ms": )") + std::to_string(i * 1000) +
              R"(.0, "duration_ms": 1000.0, "rtt_p50_ms": 10.0, "rtt_p95_ms": 12.0, "loss_pct": 1.0})";
  }
  write_file(dir.file("report.json"), report + "]}");
  const struct {
    Writer writer;
    int pipe_bytes;
  } cases[] = {
      {{"tolvix-load", {"device-scenario", "--report", dir.file("report.json")}, "vantorel.device_scenario.v1",
        [](const std::string& out) { return "tolvix-load: wrote device scenario " + out + " (1000 steps)\n"; }},
       0},
      {writers("").back(), 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.writer.program);
    std::vector<std::string> args = c.writer.args;
    args.insert(args.end(), {"--out", "/dev/stdout"});
    const PipedRun run = run_into_nonblocking_pipe(c.writer.program, args, dir.file("stderr.txt"), c.pipe_bytes,
                                                   std::chrono::milliseconds(500));
    EXPECT_EQ(run.code, 0);
    EXPECT_EQ(read_file(dir.file("stderr.txt")), "");
    const std::string line = c.writer.line("/dev/stdout");
    EXPECT_GT(run.out.size(), static_cast<std::size_t>(c.pipe_bytes != 0 ? c.pipe_bytes : 65536));
    // The line goes out through the C++ stream afterwards, which does not wait: should the pipe be
    // full again at that moment, it is dropped whole (a write this small to a pipe is atomic).
    const bool line_came = run.out.size() >= line.size() && run.out.compare(run.out.size() - line.size(), line.size(), line) == 0;
    expect_document_between(run.out, "", c.writer.schema, line_came ? line : "");
  }
}

// Results copied straight to a USB stick: on a filesystem that refuses chmod the profile is
// written, and written again over the first, with nothing left beside it.
TEST(OutputPathsCli, ProfileOnAFilesystemThatRefusesChmod) {
  TempDir dir;
  const testsupport::FatMount fat(dir.path());
  if (!fat.usable()) GTEST_SKIP() << "no FAT filesystem here: " << fat.why_not();
  const Writer profile = writers("").back();
  const std::string out = fat.path() + "/profile.json";
  for (const char* run : {"new", "replacing"}) {
    SCOPED_TRACE(run);
    std::vector<std::string> args = profile.args;
    args.insert(args.end(), {"--out", out});
    EXPECT_EQ(run_with(profile.program, args, {{1, dir.file("stdout.txt")}, {2, dir.file("stderr.txt")}}), 0)
        << read_file(dir.file("stderr.txt"));
    EXPECT_EQ(read_file(dir.file("stdout.txt")), profile.line(out));
    expect_document_between(read_file(out), "", profile.schema, "");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(fat.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"profile.json"});
  }
}

// A descriptor that is not open, or open only for reading (standard input), takes no document: the
// program's write-failure line and exit 3. A session mode refuses it before anything is bound, and
// its live stream never starts.
TEST(OutputPathsCli, DescriptorThatTakesNoWritesCannotBeWritten) {
  TempDir dir;
  write_file(dir.file("report.json"), kReport);
  const std::vector<std::string> loopback = {"loopback", "--max-mbps", "1", "--level-dwell-ms", "100",
                                             "--duration", "0", "--refine-iters", "0"};
  const struct {
    std::string program;
    std::vector<std::string> args;
    std::string (*failure)(const std::string& out);
  } programs[] = {
      {"tolvix-load", {"scenario", "--report", dir.file("report.json")},
       [](const std::string& out) { return "tolvix-load: cannot write " + out + "\n"; }},
      {"tolvix-load", loopback, [](const std::string& out) { return "tolvix-load: cannot write " + out + "\n"; }},
      {"tolvix-profile-build", profile_logs(), [](const std::string&) { return std::string("failed to write profile\n"); }},
  };
  for (const auto& p : programs) {
    for (const std::string& out : {std::string("/dev/fd/5"), std::string("/dev/stdin")}) {
      SCOPED_TRACE(p.program + " " + p.args.front() + " --out " + out);
      std::vector<std::string> args = p.args;
      args.insert(args.end(), {"--out", out});
      const int code = run_with(p.program, args,
                                {{1, dir.file("stdout.txt")}, {2, dir.file("stderr.txt")}, {5, ""}}, 0,
                                {{"VT_LOAD_LIVE", dir.file("live.ndjson")}});
      EXPECT_EQ(code, 3);
      EXPECT_EQ(read_file(dir.file("stdout.txt")), "");
      EXPECT_EQ(read_file(dir.file("stderr.txt")), p.failure(out));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("live.ndjson")));
}

// In a sticky directory (as /tmp) another user's output cannot be replaced by this user's rename.
// Run as nobody, a session mode and the TCP client refuse it with their "cannot write" line and
// exit 3 before anything is measured: the live stream never starts, nothing connects to the peer.
// The file may belong to a third user or to the directory's owner; neither is this user's.
TEST(OutputPathsCli, AnotherUsersOutputInAStickyDirectoryIsRefusedBeforeMeasuring) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to own files as other users and to run as one";
  constexpr uid_t kUser = 65534;
  constexpr uid_t kThirdUser = 65533;
  int port = 0;
  const auto listener = testsupport::listen_in_block(24898, 2, &port);
  ASSERT_NE(listener, nullptr);
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const std::string sticky = dir.file("shared");
  ASSERT_TRUE(std::filesystem::create_directory(sticky));
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  const std::string out = sticky + "/r.json";
  const std::string live = sticky + "/live.ndjson";
  const struct {
    std::string program;
    std::vector<std::string> args;
  } programs[] = {
      {"tolvix-load", {"loopback", "--out", out, "--max-mbps", "1", "--level-dwell-ms", "100", "--duration", "0",
                       "--refine-iters", "0"}},
      {"tolvix-tcp", {"client", "--peer", "127.0.0.1:" + std::to_string(port), "--out", out, "--duration", "1",
                      "--rtt-rounds", "1", "--live", live}},
  };
  for (const uid_t owner : {kThirdUser, uid_t{0}}) {
    write_file(out, "theirs\n");
    ASSERT_EQ(::chmod(out.c_str(), 0666), 0);
    ASSERT_EQ(::chown(out.c_str(), owner, owner), 0);
    for (const auto& p : programs) {
      SCOPED_TRACE(p.program + ", r.json of user " + std::to_string(owner));
      const int code = run_with(p.program, p.args, {{1, dir.file("stdout.txt")}, {2, dir.file("stderr.txt")}}, kUser,
                                {{"VT_LOAD_LIVE", live}}, std::chrono::seconds(20));
      EXPECT_EQ(code, 3);
      EXPECT_EQ(read_file(dir.file("stdout.txt")), "");
      EXPECT_EQ(read_file(dir.file("stderr.txt")), p.program + ": cannot write " + out + "\n");
      EXPECT_EQ(read_file(out), "theirs\n");
      EXPECT_FALSE(std::filesystem::exists(live));
      EXPECT_EQ(listener->accept(0), nullptr);
    }
  }
}

}  // namespace
