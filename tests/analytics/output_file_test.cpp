#include "analytics/output_file.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "support/fat_mount.hpp"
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

// A descriptor's name (/dev/stdout, /proc/self/fd/N, a link to one) names the descriptor, not the
// file behind it: the text is written through it at its offset or, opened for appending, at the
// end, and the descriptor moves past it. The link is never replaced.
TEST(OutputFile, DescriptorPathsAreWrittenThroughTheDescriptor) {
  TempDir dir;
  const std::string target = dir.file("redirected.json");
  const struct {
    int flags;
    off_t offset;
    std::string expected;
  } opened[] = {
      {O_WRONLY, 0, "new\n456789\n"},
      {O_WRONLY, 4, "0123new\n89\n"},
      {O_WRONLY | O_APPEND, 0, "0123456789\nnew\n"},
      {O_RDWR | O_APPEND, 4, "0123456789\nnew\n"},
  };
  for (const auto& o : opened) {
    write_file(target, "0123456789\n");
    const int fd = ::open(target.c_str(), o.flags);
    ASSERT_GE(fd, 0);
    const std::string number = std::to_string(fd);
    std::filesystem::remove(dir.file("fd-link"));
    std::filesystem::create_symlink("/proc/self/fd/" + number, dir.file("fd-link"));
    for (const std::string& name : {"/proc/self/fd/" + number, "/dev/fd/" + number,
                                    "/proc/" + std::to_string(::getpid()) + "/fd/" + number,
                                    "/proc/thread-self/fd/" + number, dir.file("fd-link")}) {
      SCOPED_TRACE(name + " flags " + std::to_string(o.flags) + " at " + std::to_string(o.offset));
      write_file(target, "0123456789\n");
      ASSERT_EQ(::lseek(fd, o.offset, SEEK_SET), o.offset);
      EXPECT_TRUE(vt::output_can_be_created(name));
      EXPECT_TRUE(vt::write_output_file(name, "new\n", vt::ParentDirs::kMustExist));
      EXPECT_EQ(read_file(target), o.expected);
      EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(o.expected.find("new\n") + 4));
      EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"redirected.json", "fd-link"}));
      EXPECT_TRUE(std::filesystem::is_symlink(dir.file("fd-link")));
    }
    ::close(fd);
  }
  EXPECT_TRUE(vt::output_can_be_created("/dev/null"));
}

// Standard output redirected to a file: what the program printed before the document, still in the
// C library's buffer, stays ahead of it, and what it prints afterwards follows it.
TEST(OutputFile, DocumentOnStandardOutputKeepsItsPlaceAmongTheLines) {
  TempDir dir;
  const std::string out = dir.file("stdout.txt");
  const pid_t child = start_child([&] {
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) return 10;
    std::printf("before\n");
    const bool written = vt::write_output_file("/dev/stdout", "{}\n");
    std::printf("after\n");
    std::fflush(stdout);
    return written ? 0 : 1;
  });
  const int status = wait_child(child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(out), "before\n{}\nafter\n");
}

// A descriptor's name whose descriptor is not open, or open only for reading, cannot be written:
// the check says so first, and nothing is created anywhere.
TEST(OutputFile, DescriptorThatTakesNoWritesIsRefused) {
  TempDir dir;
  write_file(dir.file("input.txt"), "in\n");
  const int reading = ::open(dir.file("input.txt").c_str(), O_RDONLY);
  const int path_only = ::open(dir.file("input.txt").c_str(), O_PATH);
  const int closed = ::open("/dev/null", O_WRONLY);
  ASSERT_TRUE(reading >= 0 && path_only >= 0 && closed >= 0);
  ::close(closed);
  for (const int fd : {reading, path_only, closed}) {
    for (const std::string& name : {"/dev/fd/" + std::to_string(fd), "/proc/self/fd/" + std::to_string(fd)}) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(vt::output_can_be_created(name));
      EXPECT_FALSE(vt::write_output_file(name, "new\n", vt::ParentDirs::kMustExist));
    }
  }
  ::close(reading);
  ::close(path_only);
  EXPECT_EQ(read_file(dir.file("input.txt")), "in\n");
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"input.txt"});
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

// In a sticky directory (as /tmp) a rename replaces an existing entry (the name itself, a symlink
// included) only for its owner, for the directory's owner, or for a process that may override file
// owners. The check agrees with the write: it refuses what the rename refuses, and accepts a new
// name or the user's own file. Run as another user (nobody) in a child, and as root.
TEST(OutputFile, StickyDirectoryRefusesWhatTheRenameWould) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to own files as other users and to run as one";
  constexpr uid_t kUser = 65534;
  constexpr uid_t kThirdUser = 65533;
  TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  const std::string shared = dir.file("shared");     // root's, as /tmp
  const std::string users = dir.file("users-own");  // the user's own sticky directory
  for (const auto& [sticky, owner] : {std::pair{shared, uid_t{0}}, std::pair{users, kUser}}) {
    ASSERT_TRUE(std::filesystem::create_directory(sticky));
    ASSERT_EQ(::chown(sticky.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  }
  const auto make_file = [](const std::string& path, uid_t owner) {
    write_file(path, "old\n");
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  };
  make_file(shared + "/third.json", kThirdUser);
  make_file(shared + "/roots.json", 0);
  make_file(shared + "/own.json", kUser);
  make_file(users + "/third.json", kThirdUser);
  std::filesystem::create_symlink(shared + "/own.json", shared + "/third-link.json");
  ASSERT_EQ(::lchown((shared + "/third-link.json").c_str(), kThirdUser, kThirdUser), 0);

  const struct {
    uid_t user;
    std::string path;
    bool replaceable;
  } cases[] = {
      {kUser, shared + "/third.json", false},
      {kUser, shared + "/roots.json", false},  // the directory's owner's file is not the user's
      {kUser, shared + "/third-link.json", false},
      {kUser, shared + "/new.json", true},
      {kUser, shared + "/own.json", true},
      {kUser, users + "/third.json", true},
      {0, shared + "/third.json", true},  // root may override file owners
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " as " + std::to_string(c.user));
    const pid_t child = start_child([&] {
      if (::setgroups(0, nullptr) != 0 || ::setgid(c.user) != 0 || ::setuid(c.user) != 0) return 10;
      return (vt::output_can_be_created(c.path) == c.replaceable ? 0 : 1) +
             (vt::write_output_file(c.path, "new\n", vt::ParentDirs::kMustExist) == c.replaceable ? 0 : 2);
    });
    const int status = wait_child(child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the check disagrees, 2: the write disagrees";
  }
  EXPECT_EQ(read_file(shared + "/roots.json"), "old\n");
  EXPECT_EQ(entries(shared), (std::set<std::string>{"third.json", "roots.json", "own.json", "third-link.json",
                                                    "new.json"}));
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

// The directory a SIGXFSZ handler looks into, and the mode of the hidden temporary file it saw
// there (-1: none).
const std::string* g_watched_dir = nullptr;
volatile sig_atomic_t g_temporary_mode = -1;

void note_temporary_mode(int) {
  for (const auto& e : std::filesystem::directory_iterator(*g_watched_dir)) {
    struct stat st {};
    if (e.path().filename().string()[0] == '.' && ::lstat(e.path().c_str(), &st) == 0) {
      g_temporary_mode = static_cast<sig_atomic_t>(st.st_mode & 07777);
    }
  }
}

// The mode of the temporary file while the text goes into it: a child writes `path` under a file
// size limit with a handler for the signal the limit raises, which looks at the temporary file
// while the writer is stopped part-way, and sends the mode it saw back through a pipe (-1: none).
int temporary_mode_during_the_write(const std::string& dir, const std::string& path) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return -1;
  const pid_t child = start_child([&] {
    g_watched_dir = &dir;
    ::signal(SIGXFSZ, note_temporary_mode);
    const struct rlimit limit = {4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
    const bool written = vt::write_output_file(path, std::string(8192, 'x'));
    const int mode = written ? -1 : g_temporary_mode;
    return ::write(pipe_ends[1], &mode, sizeof mode) == sizeof mode ? 0 : 1;
  });
  ::close(pipe_ends[1]);
  int mode = -1;
  if (::read(pipe_ends[0], &mode, sizeof mode) != sizeof mode) mode = -1;
  ::close(pipe_ends[0]);
  wait_child(child);
  return mode;
}

// The temporary file is readable by its owner only while the text goes into it, whatever the umask
// and the mode of the file it replaces; the written file then has the mode of the file it replaced,
// or a new file's (0666 less the umask).
TEST(OutputFile, TemporaryFileIsOwnerOnlyAndTheFileTakesItsFinalMode) {
  TempDir dir;
  const struct {
    mode_t umask;
    int existing_mode;  // -1: no file there before
    mode_t expected;
  } cases[] = {
      {022, -1, 0644}, {077, -1, 0600}, {002, -1, 0664}, {0, -1, 0666},
      {022, 0600, 0600}, {022, 0640, 0640}, {077, 0755, 0755}, {0, 0666, 0666},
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
    const int temporary_mode = temporary_mode_during_the_write(dir.path().string(), path);
    const bool written = vt::write_output_file(path, "new\n");
    ::umask(previous);
    EXPECT_EQ(temporary_mode, 0600);
    EXPECT_TRUE(written);
    EXPECT_EQ(read_file(path), "new\n");
    EXPECT_EQ(mode_of(path), c.expected);
    EXPECT_EQ(entries(dir.path()), std::set<std::string>{"out.json"});
  }
}

// On a filesystem that refuses chmod (FAT, as on a USB stick) a new file and a replaced one are
// written whole all the same, with the mode the filesystem gives, and no temporary file is left.
TEST(OutputFile, FilesystemThatRefusesChmodTakesTheDocumentAllTheSame) {
  TempDir dir;
  const testsupport::FatMount fat(dir.path());
  if (!fat.usable()) GTEST_SKIP() << "no FAT filesystem here: " << fat.why_not();
  const std::string path = fat.path() + "/profile.json";
  EXPECT_TRUE(vt::output_can_be_created(path));
  for (const std::string text : {"first\n", "second, replacing the first\n"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(vt::write_output_file(path, text));
    EXPECT_EQ(read_file(path), text);
    EXPECT_EQ(entries(fat.path()), std::set<std::string>{"profile.json"});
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

// A stop signal (SIGINT, SIGTERM, or SIGHUP from a closed terminal) during a large write: at its
// default action it ends the program with the old file whole and no temporary file; a handler the
// program installed itself is left in place and gets it, and the write completes.
TEST(OutputFile, StopSignalDuringTheWrite) {
  static volatile sig_atomic_t caught = 0;
  const std::string big(64 << 20, 'x');
  const struct {
    int sig;
    bool own_handler;
  } cases[] = {{SIGTERM, false}, {SIGINT, false}, {SIGHUP, false}, {SIGINT, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.sig) + (c.own_handler ? " own handler" : " default"));
    TempDir dir;
    const std::string path = dir.file("scenario.json");
    write_file(path, "old\n");
    const pid_t child = start_child([&] {
      ::signal(c.sig, c.own_handler ? +[](int) { caught = 1; } : SIG_DFL);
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
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
  TempDir dir;
  ASSERT_TRUE(vt::write_output_file(dir.file("out.json"), "x\n"));
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction now {};
    ASSERT_EQ(::sigaction(sig, nullptr, &now), 0);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << sig;
  }
}

}  // namespace
