//===- ImageFiles.cpp - Opening the image files before anything is written ===//

#include "image/ImageFiles.h"

#include "support/PseudoFiles.h"
#include "support/Syscalls.h"

#include <cerrno>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace tavorin {

// Each request is taken in turn and the first failure ends the call, so the requests handled
// before it already hold their measured lengths. The file is opened by path, refused unless it is
// a regular file, opened again through its descriptor, rejected if it lies on a kernel pseudo file
// system, then typed by its magic and, when compressed, measured.
Expected<ImageFiles> OpenImages(std::vector<SlotRequest> &requests,
                                const ImagePassTicker &tick) {
  ImageFiles files;
  for (SlotRequest &r : requests) {
    std::string who = SlotLabel(r.slot, r.file);
    // O_PATH first: a FIFO, a socket or a device is refused from its
    // descriptor without an open that could block or have effects.
    UniqueFd pathFd(sys().open(r.file.c_str(), O_PATH | O_CLOEXEC, 0));
    if (!pathFd.valid())
      return Problem{who + ": cannot open the file: " + std::strerror(errno)};
    struct stat st;
    if (sys().fstat(pathFd.get(), &st) != 0)
      return Problem{who + ": " + std::strerror(errno)};
    if (!S_ISREG(st.st_mode))
      return Problem{who + ": not a regular file"};
    // The file that was looked at is the file that is read: opened through
    // the descriptor, not the path.
    char link[64];
    // The descriptor's /proc link opens the inode that O_PATH found even if the path is renamed or
    // replaced in between.
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", pathFd.get());
    UniqueFd fd(
        sys().open(link, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0));
    if (!fd.valid())
      return Problem{who + ": cannot open the file: " + std::strerror(errno)};
    // Matching device and inode prove both descriptors name one file; the second stat is kept so
    // that the size and times recorded below come from the descriptor that is read.
    struct stat opened;
    if (sys().fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
        opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
      return Problem{who + ": the file changed while being opened"};
    st = opened;
    if (std::optional<std::string> pseudo = PseudoFileSystemOf(fd.get()))
      return Problem{who + ": a file of the kernel's " + *pseudo +
                     " file system, not an image file: its length cannot "
                     "be trusted"};
    // The kernel reads ahead further for a file that says it is read once
    // from start to end.
    sys().posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Expected<ImageFormat> format = DetectFormat(fd.get());
    if (!format)
      return Problem{who + ": " + format.error()};
    if (*format == ImageFormat::Plain) {
      uint8_t head[kMagicBytes] = {};
      // A short read passes only the bytes read, so a file shorter than a magic cannot match one
      // on the zero-filled tail.
      ssize_t n = sys().pread(fd.get(), head, sizeof head, 0);
      if (n < 0)
        return Problem{who + ": cannot read the file: " + std::strerror(errno)};
      // Written as it is, such a file would verify as equal and leave a
      // board that does not boot.
      if (const char *unread =
              UnreadFormatOfMagic(head, static_cast<size_t>(n)))
        return Problem{who + ": " + unread +
                       " data, which tavorin does not read (it reads gzip, "
                       "xz, bzip2 and zstd); decompress it first"};
    }
    // A plain image is the file itself: a 1,000,000-byte file gives a 1,000,000-byte image.
    uint64_t bytes = static_cast<uint64_t>(st.st_size);
    uint64_t ignoredBytes = 0;
    if (*format != ImageFormat::Plain) {
      // The lambda holds `tick` and `who` by reference; that is sound only because it is used
      // within this iteration's MeasureImage call.
      PassTicker measuring;
      if (tick)
        measuring = [&tick, &who](uint64_t done, uint64_t total) {
          tick("measuring " + who, done, total);
        };
      Expected<ImageLength> length =
          MeasureImage(fd.get(), *format, layout::kMaxImageBytes, measuring);
      if (!length)
        return Problem{who + ": " + length.error()};
      if (length->beyondLimit)
        return Problem{who + ": the " + FormatName(*format) +
                       " file holds an image of more than " +
                       std::to_string(layout::kMaxImageBytes) +
                       " bytes; the size tag holds at most " +
                       std::to_string(layout::kMaxImageBytes) +
                       " (4 GiB - 512 bytes)"};
      bytes = length->bytes;
      ignoredBytes = length->ignoredBytes;
    }
    r.bytes = bytes;
    r.format = *format;
    // fileBytes is the size on disk and bytes the decompressed image, so for a compressed file
    // they differ.
    r.fileBytes = static_cast<uint64_t>(st.st_size);
    r.ignoredBytes = ignoredBytes;
    // Files are indexed by slot, so a later request for the same slot replaces the earlier entry.
    ImageFile &f = files[static_cast<size_t>(r.slot)];
    f.fd = std::move(fd);
    f.format = *format;
    f.fileBytes = static_cast<uint64_t>(st.st_size);
    f.bytes = r.bytes;
    f.device = st.st_dev;
    f.inode = st.st_ino;
    f.label = who;
    // These times are what ChangedSinceOpened compares against after writing.
    f.modified = st.st_mtim;
    f.changed = st.st_ctim;
  }
  return files;
}

// Name suffixes are checked only for plain images, since a detected format already matches its
// bytes.
std::vector<BoardWarning> ImageWarnings(const PlannedSlot &s) {
  std::vector<BoardWarning> warnings;
  static const struct {
    const char *suffix, *format;
  } kSuffixes[] = {
      {".gz", "gzip"},   {".tgz", "gzip"},  {".xz", "xz"},
      {".txz", "xz"},    {".bz2", "bzip2"}, {".tbz2", "bzip2"},
      {".zst", "zstd"},  {".zstd", "zstd"}, {".tzst", "zstd"},
      {".lzma", "lzma"}, {".lz4", "lz4"},   {".lz", "lzip"},
      {".zip", "zip"},   {".7z", "7z"},     {".Z", "compress"},
      {".lzo", "lzop"},  {".rar", "rar"},
  };
  if (s.format == ImageFormat::Plain) {
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole name is the base.
    std::string base = s.file.substr(s.file.rfind('/') + 1);
    for (const auto &x : kSuffixes) {
      std::string suffix = x.suffix;
      // The name must be longer than the suffix, so a file named just ".gz" draws no warning; the
      // match is case-sensitive, so ".Z" and ".z" differ.
      if (base.size() > suffix.size() &&
          base.compare(base.size() - suffix.size(), suffix.size(), suffix) ==
              0) {
        warnings.push_back(
            {s.slot, "its name ends in " + suffix + ", but it holds no " +
                         x.format +
                         " data: it is written as it is, a plain image of " +
                         std::to_string(s.bytes) + " bytes"});
        // At most one suffix warning per slot; "a.tgz" matches ".gz" first, which names the same
        // format.
        break;
      }
    }
  }
  if (s.ignoredBytes > 0)
    warnings.push_back(
        {s.slot, std::to_string(s.ignoredBytes) + " bytes after its last " +
                     FormatName(s.format) + " stream are no " +
                     FormatName(s.format) + " data; ignored, as " +
                     FormatName(s.format) + " itself ignores them"});
  return warnings;
}

std::string ChangedSinceOpened(const ImageFiles &files) {
  std::string out;
  // Slots no request filled have no open descriptor and are skipped.
  for (const ImageFile &f : files) {
    if (!f.fd.valid())
      continue;
    struct stat st;
    // A failed fstat counts as changed; times are compared to the nanosecond, and the change time
    // also catches in-place writes that restore the modification time.
    bool same = sys().fstat(f.fd.get(), &st) == 0 &&
                static_cast<uint64_t>(st.st_size) == f.fileBytes &&
                st.st_mtim.tv_sec == f.modified.tv_sec &&
                st.st_mtim.tv_nsec == f.modified.tv_nsec &&
                st.st_ctim.tv_sec == f.changed.tv_sec &&
                st.st_ctim.tv_nsec == f.changed.tv_nsec;
    // Two changed files give "A: ...; B: ...".
    if (!same)
      out += (out.empty() ? "" : "; ") + f.label +
             ": the file changed while it was being written";
  }
  return out;
}

} // namespace tavorin
