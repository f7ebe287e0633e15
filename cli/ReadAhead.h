//===- ReadAhead.h - One read in flight beside the caller's work ---------===//
//
// The writer and the verifier each keep a single read one chunk ahead: the
// card then never waits for the image file (writing) or the compare waits
// less for the card (verifying). One read at a time, into a buffer the
// caller does not touch until it has the result, so nothing is shared.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_READAHEAD_H
#define TAVORIN_CLI_READAHEAD_H

#include <cerrno>
#include <functional>
#include <future>
#include <system_error>
#include <sys/types.h>

namespace tavorin {

/// What one I/O call did, by value: the bytes it moved and, when it
/// failed, the errno value (carried over from the thread that read). The
/// caller words the message, since only it knows the slot and the sector.
struct IoResult {
  size_t bytes = 0;
  int error = 0;
  bool ok() const { return error == 0; }
};

class ReadAhead {
public:
  using ReadFn = std::function<IoResult()>;

  /// With `onThread` false every read runs in finish(), on the caller's
  /// thread: the plain sequential path, one buffer.
  explicit ReadAhead(bool onThread) : onThread_(onThread) {}
  ReadAhead(const ReadAhead &) = delete;
  ReadAhead &operator=(const ReadAhead &) = delete;
  /// A read still in flight (after a failure elsewhere) is waited for, so
  /// that its buffer outlives it.
  ~ReadAhead() {
    if (future_.valid())
      future_.wait();
  }

  void start(ReadFn read) {
    read_ = std::move(read);
    if (!onThread_)
      return;
    try {
      future_ = std::async(std::launch::async, read_);
    } catch (const std::system_error &) {
      // No thread to be had: read in finish() instead; slower, not wrong.
    }
  }

  IoResult finish() {
    if (future_.valid())
      return future_.get();
    return read_();
  }

private:
  bool onThread_;
  ReadFn read_;
  std::future<IoResult> future_;
};

} // namespace tavorin

#endif // TAVORIN_CLI_READAHEAD_H
