//===- ReadAhead.h - One read in flight beside the caller's work ---------===//
//
// The verifier keeps a single read one chunk ahead, so the compare waits
// less for the card. One read at a time, into a buffer the caller does not
// touch until it has the result, so nothing else is shared.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_READAHEAD_H
#define TAVORIN_CLI_READAHEAD_H

#include <cerrno>
#include <functional>
#include <condition_variable>
#include <mutex>
#include <thread>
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
  /// thread: the plain sequential path, one buffer. Otherwise one thread,
  /// started with the first read and kept until the end, does every read:
  /// a thread started per chunk cost more than the chunk's read on a fast
  /// device.
  explicit ReadAhead(bool onThread) : onThread_(onThread) {}
  ReadAhead(const ReadAhead &) = delete;
  ReadAhead &operator=(const ReadAhead &) = delete;
  /// A read still in flight (after a failure elsewhere) is waited for, so
  /// that its buffer outlives it.
  ~ReadAhead() {
    if (!worker_.joinable())
      return;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      done_.wait(lock, [this] { return !pending_; });
      quit_ = true;
    }
    wake_.notify_one();
    worker_.join();
  }

  void start(ReadFn read) {
    read_ = std::move(read);
    queued_ = false;
    if (!onThread_)
      return;
    if (!worker_.joinable()) {
      try {
        worker_ = std::thread([this] { serve(); });
      } catch (const std::system_error &) {
        // No thread to be had: read in finish() instead; slower, not wrong.
        onThread_ = false;
        return;
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      pending_ = true;
    }
    queued_ = true;
    wake_.notify_one();
  }

  IoResult finish() {
    if (!queued_)
      return read_();
    std::unique_lock<std::mutex> lock(mutex_);
    done_.wait(lock, [this] { return !pending_; });
    queued_ = false;
    return result_;
  }

private:
  void serve() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return pending_ || quit_; });
      if (quit_ && !pending_)
        return;
      lock.unlock();
      IoResult r = read_();
      lock.lock();
      result_ = r;
      pending_ = false;
      done_.notify_all();
    }
  }

  bool onThread_;
  bool queued_ = false; // a read was handed to the thread, not yet finished
  ReadFn read_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  bool pending_ = false, quit_ = false;
  IoResult result_;
  std::thread worker_; // last: it uses the members above
};

} // namespace tavorin

#endif // TAVORIN_CLI_READAHEAD_H
