#pragma once

// A filesystem that refuses chmod, as a USB stick does: a 16 MiB FAT image made with mkfs.fat and
// mounted with fusefat. Unmounted when the object ends. Where the machine cannot make one (no
// tools, no /dev/fuse, no permission to mount), `why_not()` says why.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

namespace testsupport {

class FatMount {
 public:
  // Makes the image and its mount point in `dir`, which must outlive the object.
  explicit FatMount(const std::filesystem::path& dir)
      : image_((dir / "fat.img").string()), mount_point_((dir / "fat").string()) {
    const std::string mkfs = find_tool({"/usr/sbin/mkfs.fat", "/sbin/mkfs.fat"});
    const std::string fusefat = find_tool({"/usr/bin/fusefat", "/bin/fusefat"});
    if (mkfs.empty() || fusefat.empty()) {
      why_not_ = "mkfs.fat and fusefat are not installed (Debian packages dosfstools and fusefat)";
      return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
      why_not_ = "/dev/fuse cannot be opened here";
      return;
    }
    std::error_code ec;
    std::filesystem::create_directory(mount_point_, ec);
    if (ec || truncate_image(image_) != 0) {
      why_not_ = "cannot make the image file";
      return;
    }
    if (std::system((mkfs + " " + quoted(image_) + " >/dev/null 2>&1").c_str()) != 0) {
      why_not_ = "mkfs.fat failed";
      return;
    }
    if (std::system((fusefat + " -o rw+ " + quoted(image_) + " " + quoted(mount_point_) + " >/dev/null 2>&1").c_str()) != 0 ||
        !is_mounted()) {
      why_not_ = "fusefat could not mount the image (no permission to mount here)";
      return;
    }
    mounted_ = true;
    // What the tests rely on: the filesystem refuses chmod.
    const std::string probe = mount_point_ + "/probe";
    std::ofstream(probe) << "x";
    const bool refused = ::chmod(probe.c_str(), 0644) != 0;
    std::filesystem::remove(probe, ec);
    if (!refused) why_not_ = "this fusefat accepts chmod";
  }
  ~FatMount() {
    if (!mounted_) return;
    const std::string fusermount = find_tool({"/usr/bin/fusermount", "/bin/fusermount", "/usr/bin/fusermount3"});
    const std::string unmount = fusermount.empty() ? "umount -l " : fusermount + " -u -z ";
    static_cast<void>(std::system((unmount + quoted(mount_point_) + " >/dev/null 2>&1").c_str()));
  }
  FatMount(const FatMount&) = delete;
  FatMount& operator=(const FatMount&) = delete;

  // Mounted, and refusing chmod.
  bool usable() const { return mounted_ && why_not_.empty(); }
  const std::string& why_not() const { return why_not_; }
  const std::string& path() const { return mount_point_; }

 private:
  static std::string find_tool(std::initializer_list<const char*> candidates) {
    for (const char* path : candidates) {
      if (::access(path, X_OK) == 0) return path;
    }
    return "";
  }
  // `path` as one word for the shell.
  static std::string quoted(const std::string& path) {
    std::string word = "'";
    for (const char c : path) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
  }
  static int truncate_image(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const int result = ::ftruncate(fd, 16 * 1024 * 1024);
    ::close(fd);
    return result;
  }
  // Whether the mount point now holds another filesystem than its parent.
  bool is_mounted() const {
    struct stat inside {};
    struct stat parent {};
    return ::stat(mount_point_.c_str(), &inside) == 0 &&
           ::stat((mount_point_ + "/..").c_str(), &parent) == 0 && inside.st_dev != parent.st_dev;
  }

  std::string image_;
  std::string mount_point_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace testsupport
