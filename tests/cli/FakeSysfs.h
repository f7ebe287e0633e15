//===- FakeSysfs.h - Small trees shaped like the kernel's /sys -----------===//

#ifndef TAVORIN_TESTS_CLI_FAKESYSFS_H
#define TAVORIN_TESTS_CLI_FAKESYSFS_H

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace fixtures {

/// Builds a tree shaped like the kernel's: devices under devices/, reached
/// through the symlinks of block/, class/block/ and dev/block/.
class FakeSysfs {
public:
  // Creates the four top-level directories at once, so every symlink that disk, partition and link
  // make later has a directory to land in.
  explicit FakeSysfs(std::string root) : root_(std::move(root)) {
    for (const char *dir : {"block", "class/block", "dev/block", "devices"})
      std::filesystem::create_directories(root_ + "/" + dir);
  }

  // Puts the device at devices/<parent>/block/<name> and writes its size, removable, ro and dev
  // attributes. It then links it from block/, class/block/ and dev/block/<number> and records the
  // relative directory in dirs_ for partition, hold and dir. For example, disk("sdb", "8:16",
  // host, ...) gives devices/<host>/block/sdb, reached as block/sdb and dev/block/8:16.
  void disk(const std::string &name, const std::string &number,
            const std::string &parent, uint64_t sectors, bool removable) {
    std::string rel = "devices/" + parent + "/block/" + name;
    std::string dir = root_ + "/" + rel;
    std::filesystem::create_directories(dir + "/holders");
    std::filesystem::create_directories(dir + "/slaves");
    put(rel + "/size", std::to_string(sectors));
    put(rel + "/removable", removable ? "1" : "0");
    put(rel + "/ro", "0");
    put(rel + "/dev", number);
    // device points two levels up, from the block directory to the parent device directory. A
    // "virtual" device gets no such link.
    if (parent != "virtual")
      std::filesystem::create_directory_symlink("../..", dir + "/device");
    // block/ is one level below the root, so one "../" reaches the device.
    std::filesystem::create_directory_symlink("../" + rel,
                                              root_ + "/block/" + name);
    link(name, number, rel);
    dirs_[name] = rel;
  }

  // The disk must already be registered by disk(); otherwise dirs_[disk] is empty and the
  // partition lands at the root. A partition gets a holders directory but no slaves directory and
  // no block/ entry, and its size is always 2048.
  void partition(const std::string &disk, const std::string &name,
                 const std::string &number) {
    std::string rel = dirs_[disk] + "/" + name;
    std::filesystem::create_directories(root_ + "/" + rel + "/holders");
    put(rel + "/partition", "1");
    put(rel + "/dev", number);
    put(rel + "/size", "2048");
    link(name, number, rel);
    dirs_[name] = rel;
  }

  // `holder` (a device mapper) sits on `below`.
  void hold(const std::string &holder, const std::string &below) {
    // Both names must already be registered. The holder needs a slaves directory, which only
    // disk() makes. Each link is computed relative to the directory it sits in, so the pair still
    // resolves if the whole tree is read from elsewhere.
    std::filesystem::path h = root_ + "/" + dirs_[holder];
    std::filesystem::path b = root_ + "/" + dirs_[below];
    std::filesystem::create_directory_symlink(
        std::filesystem::relative(b, h / "slaves"), h / "slaves" / below);
    std::filesystem::create_directory_symlink(
        std::filesystem::relative(h, b / "holders"), b / "holders" / holder);
  }

  // Makes any missing parent directories, so callers can write attributes that disk() did not
  // create, such as loop/backing_file or ../../name. It truncates an existing file and always ends
  // the text with a newline.
  void put(const std::string &rel, const std::string &text) {
    std::filesystem::create_directories(
        std::filesystem::path(root_ + "/" + rel).parent_path());
    std::ofstream(root_ + "/" + rel) << text << "\n";
  }
  // For an unregistered name, operator[] inserts an empty entry and returns "".
  std::string dir(const std::string &name) { return dirs_[name]; }

private:
  // class/block/ and dev/block/ sit two levels below the root, hence "../../".
  void link(const std::string &name, const std::string &number,
            const std::string &rel) {
    std::filesystem::create_directory_symlink("../../" + rel,
                                              root_ + "/class/block/" + name);
    std::filesystem::create_directory_symlink("../../" + rel,
                                              root_ + "/dev/block/" + number);
  }

  std::string root_;
  // Maps each disk or partition name to its directory relative to root_.
  std::map<std::string, std::string> dirs_;
};

} // namespace fixtures

#endif // TAVORIN_TESTS_CLI_FAKESYSFS_H
