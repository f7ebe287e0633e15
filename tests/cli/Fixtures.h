//===- Fixtures.h - Temporary trees, and images whose sectors name them ---===//

#ifndef TAVORIN_TESTS_CLI_FIXTURES_H
#define TAVORIN_TESTS_CLI_FIXTURES_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <string>
#include <vector>

namespace fixtures {

/// A directory that disappears with the test.
class TempDir {
public:
  TempDir() {
    char tmpl[] = "/tmp/tavorin-test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string &name) const {
    return path_ + "/" + name;
  }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

/// Every sector of an image starts with the slot's letter and the sector's
/// index within the image, and the rest is a pattern of both, so a sector
/// written to the wrong place, or a chunk repeated or skipped, shows at once.
inline std::vector<uint8_t> ImageBytes(char slotLetter, uint64_t length) {
  std::vector<uint8_t> bytes(length);
  for (uint64_t i = 0; i < length; ++i) {
    uint64_t sector = i / 512, at = i % 512;
    uint8_t b;
    if (at == 0)
      b = static_cast<uint8_t>(slotLetter);
    else if (at < 5)
      b = static_cast<uint8_t>(sector >> (8 * (at - 1)));
    else
      b = static_cast<uint8_t>(slotLetter * 7 + sector * 13 + at);
    bytes[i] = b;
  }
  return bytes;
}

inline void WriteFile(const std::string &path,
                      const std::vector<uint8_t> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

/// A sparse card image of `sectors` sectors.
inline void MakeCard(const std::string &path, uint64_t sectors) {
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary).close();
  std::filesystem::resize_file(path, sectors * 512);
}

inline std::vector<uint8_t> ReadBytes(const std::string &path, uint64_t offset,
                                      uint64_t count) {
  std::vector<uint8_t> bytes(count);
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  in.read(reinterpret_cast<char *>(bytes.data()),
          static_cast<std::streamsize>(count));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

inline std::vector<uint8_t> ReadSectors(const std::string &path,
                                        uint64_t sector, uint64_t count) {
  return ReadBytes(path, sector * 512, count * 512);
}

/// How a run of the built program ended.
struct Outcome {
  int exit = -1; // -1: killed by a signal
  std::string out, err;
};

inline std::string Slurp(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string Quote(const std::string &arg) {
  std::string q = "'";
  for (char c : arg)
    q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

/// Runs tavorin in `dir` through the shell with stdin from /dev/null, so no
/// terminal is there. `before` goes ahead of the command (ulimit, variables);
/// `stdoutTo` and `stderrTo`, when given, replace the captures. A run that
/// hangs is killed after a minute and shows as a failure, not a stuck suite.
inline Outcome RunTavorin(const TempDir &dir,
                          const std::vector<std::string> &args,
                          const std::string &before = "",
                          const std::string &stdoutTo = "",
                          const std::string &stderrTo = "") {
  // TAVORIN_TEST_BINARY runs the same cases against another build (an
  // older one, to see a case fail where it should).
  const char *other = std::getenv("TAVORIN_TEST_BINARY");
  std::string cmd = "cd " + Quote(dir.path()) + " && " + before +
                    " timeout 60 " + Quote(other ? other : TAVORIN_BINARY);
  for (const std::string &a : args)
    cmd += " " + Quote(a);
  cmd += " >" + (stdoutTo.empty() ? Quote(dir / ".out") : stdoutTo) + " 2>" +
         (stderrTo.empty() ? Quote(dir / ".err") : stderrTo) + " </dev/null";
  int status = std::system(("/bin/bash -c " + Quote(cmd)).c_str());
  Outcome r;
  r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = stdoutTo.empty() ? Slurp(dir / ".out") : "";
  r.err = stderrTo.empty() ? Slurp(dir / ".err") : "";
  return r;
}

} // namespace fixtures

#endif // TAVORIN_TESTS_CLI_FIXTURES_H
