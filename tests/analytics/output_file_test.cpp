#include "analytics/output_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "support/process.hpp"

namespace {

using testsupport::read_file;
using testsupport::TempDir;
using testsupport::write_file;

std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

mode_t mode_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs `body` in a forked child, which ends with the code `body` returns.
pid_t start_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int wait_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

TEST(OutputFile, MissingDirectoryIsCreatedOnlyWhenAsked) {
  TempDir dir;
  const std::string nested = dir.file("a/b/out.json");
  EXPECT_FALSE(vt::write_output_file(nested, "x\n", vt::ParentDirs::kMustExist));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a"));
  EXPECT_TRUE(vt::write_output_file(nested, "x\n", vt::ParentDirs::kCreate));
  EXPECT_EQ(read_file(nested), "x\n");
  EXPECT_FALSE(vt::write_output_file(dir.path().string(), "x\n", vt::ParentDirs::kMustExist));
  EXPECT_FALSE(vt::write_output_file("/dev/full", "x\n", vt::ParentDirs::kMustExist));
}

// A descriptor's name (/dev/stdout, /proc/self/fd/N) leads to a regular file when standard output
// is redirected to one: the text goes through the descriptor, and the link is never replaced.
TEST(OutputFile, DescriptorPathsAreWrittenThroughTheDescriptor) {
  TempDir dir;
  const std::string target = dir.file("redirected.json");
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const std::string fd_text = std::to_string(fd);
  std::filesystem::create_symlink("/proc/self/fd/" + fd_text, dir.file("stdout-link"));
  for (const std::string& name : {"/proc/self/fd/" + fd_text, "/dev/fd/" + fd_text, dir.file("stdout-link")}) {
    SCOPED_TRACE(name);
    write_file(target, "old\n");
    EXPECT_TRUE(vt::output_can_be_created(name));
    EXPECT_TRUE(vt::write_output_file(name, "new\n", vt::ParentDirs::kMustExist));
    EXPECT_EQ(read_file(target), "new\n");
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"redirected.json", "stdout-link"}));
    EXPECT_TRUE(std::filesystem::is_symlink(dir.file("stdout-link")));
  }
  ::close(fd);
  EXPECT_TRUE(vt::output_can_be_created("/dev/null"));
}

// A document in a directory under /dev (a tmpfs such as /dev/shm) is a file like any other: it is
// replaced whole, so another name of the old file keeps the old text.
TEST(OutputFile, FilesUnderDevAreReplacedWhole) {
  std::error_code ec;
  if (!std::filesystem::is_directory("/dev/shm", ec)) GTEST_SKIP() << "no /dev/shm on this system";
  char made[] = "/dev/shm/tolvix-test-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const std::string dir = made;
  write_file(dir + "/out.json", "old\n");
  std::filesystem::create_hard_link(dir + "/out.json", dir + "/other-name.json");
  EXPECT_TRUE(vt::write_output_file(dir + "/out.json", "new\n", vt::ParentDirs::kMustExist));
  EXPECT_EQ(read_file(dir + "/out.json"), "new\n");
  EXPECT_EQ(read_file(dir + "/other-name.json"), "old\n");
  std::filesystem::remove_all(dir, ec);
}

TEST(OutputFile, CreatabilityIsCheckedWithoutCreatingAnything) {
  TempDir dir;
  write_file(dir.file("old.json"), "old\n");
  const struct {
    std::string path;
    bool creatable;
  } cases[] = {
      {dir.file("new.json"), true},
      {dir.file("old.json"), true},
      {"bare-name-in-working-directory.json", true},
      {dir.file("missing/out.json"), false},
      {dir.file("old.json/out.json"), false},
      {dir.path().string(), false},
      {dir.file("sub/"), false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(vt::output_can_be_created(c.path), c.creatable) << c.path;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
  EXPECT_EQ(read_file(dir.file("old.json")), "old\n");
  EXPECT_FALSE(std::filesystem::exists("bare-name-in-working-directory.json"));
}

// A FIFO is written as it stands, not replaced by a regular file.
TEST(OutputFile, PathThatIsNoRegularFileIsWrittenDirectly) {
  TempDir dir;
  const std::string fifo = dir.file("out.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(vt::write_output_file(fifo, "{}\n", vt::ParentDirs::kMustExist));
  char buf[16] = {};
  EXPECT_EQ(::read(reader, buf, sizeof buf), 3);
  ::close(reader);
  EXPECT_EQ(std::string(buf), "{}\n");
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"out.fifo"});
}

TEST(OutputFile, NewFileTakesTheUmaskAndAReplacedFileKeepsItsMode) {
  TempDir dir;
  const struct {
    mode_t umask;
    int existing_mode;  // -1: no file there before
    mode_t expected;
  } cases[] = {
      {022, -1, 0644}, {077, -1, 0600}, {002, -1, 0664},
      {022, 0600, 0600}, {022, 0640, 0640}, {077, 0755, 0755},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.umask) + " " + std::to_string(c.existing_mode));
    const std::string path = dir.file("out.json");
    std::filesystem::remove(path);
    if (c.existing_mode >= 0) {
      write_file(path, "old\n");
      ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(c.existing_mode)), 0);
    }
    const mode_t previous = ::umask(c.umask);
    const bool written = vt::write_output_file(path, "new\n");
    ::umask(previous);
    EXPECT_TRUE(written);
    EXPECT_EQ(read_file(path), "new\n");
    EXPECT_EQ(mode_of(path), c.expected);
  }
}

// The rename goes over the path as named: a hard link elsewhere keeps the old text, a symlink at
// the path is replaced and not written through, and symlinks planted at the names a writer could
// be expected to use (the old "<path>.tmp-<pid>-<n>") are never followed.
TEST(OutputFile, ReplacesThePathAsNamedAndFollowsNoPlantedLink) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "elsewhere");
  const std::string victim = dir.file("elsewhere/victim");
  write_file(victim, "precious\n");
  const std::string report = dir.file("report.json");
  write_file(report, "old\n");
  std::filesystem::create_hard_link(report, dir.path() / "elsewhere/link.json");
  std::filesystem::create_symlink(victim, dir.path() / "latest.json");
  std::set<std::string> expected = {"elsewhere", "report.json", "latest.json"};
  for (int n = 0; n < 64; ++n) {
    const std::string name = "report.json.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n);
    std::filesystem::create_symlink(victim, dir.path() / name);
    expected.insert(name);
  }
  // A name as long as a name may be still gets a temporary file beside it.
  const std::string longest(255, 'r');
  expected.insert(longest);

  EXPECT_TRUE(vt::write_output_file(report, "new\n"));
  EXPECT_TRUE(vt::write_output_file(dir.file("latest.json"), "latest\n"));
  EXPECT_TRUE(vt::write_output_file(dir.file(longest), "long\n"));

  EXPECT_EQ(read_file(report), "new\n");
  EXPECT_EQ(read_file(dir.file("elsewhere/link.json")), "old\n");
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir.file("latest.json"))));
  EXPECT_EQ(read_file(dir.file("latest.json")), "latest\n");
  EXPECT_EQ(read_file(dir.file(longest)), "long\n");
  EXPECT_EQ(read_file(victim), "precious\n");
  EXPECT_EQ(entries(dir.path()), expected);  // no temporary file left
}

// The file size limit stops the write part-way, as a full disk would: the old file stays whole,
// a new one is not created, and no temporary file is left.
TEST(OutputFile, FailedWriteLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  const std::string existing = dir.file("profile.json");
  const std::string fresh = dir.file("scenario.json");
  write_file(existing, "old\n");
  const pid_t child = start_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    const std::string text(1 << 20, 'x');
    return (vt::write_output_file(existing, text) ? 1 : 0) + (vt::write_output_file(fresh, text) ? 2 : 0);
  });
  const int status = wait_child(child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // both writes failed
  EXPECT_EQ(read_file(existing), "old\n");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"profile.json"});
}

// A stop signal during a large write: at its default action it ends the program with the old file
// whole and no temporary file; a handler the program installed itself is left in place and gets
// it, and the write completes.
TEST(OutputFile, StopSignalDuringTheWrite) {
  static volatile sig_atomic_t caught = 0;
  const std::string big(64 << 20, 'x');
  const struct {
    int sig;
    bool own_handler;
  } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGINT, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sig) + (c.own_handler ? " own handler" : " default"));
    TempDir dir;
    const std::string path = dir.file("scenario.json");
    write_file(path, "old\n");
    const pid_t child = start_child([&] {
      if (c.own_handler) ::signal(c.sig, [](int) { caught = 1; });
      const bool written = vt::write_output_file(path, big);
      for (int i = 0; i < 10000 && !caught; ++i) ::usleep(1000);
      return written && caught ? 0 : 1;
    });
    // Signal once the temporary file is there.
    bool seen = false;
    for (int i = 0; i < 30000 && !seen; ++i) {
      seen = entries(dir.path()).size() > 1;
      if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    ASSERT_TRUE(seen) << "the temporary file never appeared";
    ::kill(child, c.sig);
    const int status = wait_child(child);
    if (c.own_handler) {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), 0);
      EXPECT_TRUE(read_file(path) == big);
    } else {
      ASSERT_TRUE(WIFSIGNALED(status));
      EXPECT_EQ(WTERMSIG(status), c.sig);
      EXPECT_EQ(read_file(path), "old\n");
    }
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"scenario.json"});
  }

  // After a write the stop signals are at their default action again.
  TempDir dir;
  ASSERT_TRUE(vt::write_output_file(dir.file("out.json"), "x\n"));
  for (const int sig : {SIGINT, SIGTERM}) {
    struct sigaction now {};
    ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << sig;
  }
}

}  // namespace
