//===- Worker.h - One thread beside the window's, and calls back to it ---===//
//
// A fusing run writes the card on a thread of its own so that the window's
// thread keeps its message loop: the window answers, moves and shows its
// boxes whatever the card's speed. The worker reaches the window only
// through calls queued for the window's thread, in the order it queued them.
//
// The Windows half uses a Win32 thread and messages posted to the window.
// The simulated half runs the worker on the test's own thread, from the
// message pump once the posted messages are delivered, and delivers each
// call the worker queues at once: a test sees the same order every time.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_PLATFORM_WORKER_H
#define TAVORIN_PLATFORM_WORKER_H

#include "platform/WinTypes.h"

#include <functional>

namespace platform {

/// The message that carries a queued call to a window; the framework's
/// window procedure runs the call and nothing else sees the message.
constexpr UINT kWindowCallMessage = WM_APP + 0x2A0;

class WorkerThread {
public:
  WorkerThread() = default;
  /// Waits for the job to end.
  ~WorkerThread();
  WorkerThread(const WorkerThread &) = delete;
  WorkerThread &operator=(const WorkerThread &) = delete;

  /// Starts `job` on a thread of its own; false (and the job never runs)
  /// when the system gives no thread.
  bool Start(std::function<void()> job);
  /// Waits until the job has ended; at once when none was started.
  void Join();

private:
  std::function<void()> job_;
  HANDLE thread_ = nullptr;
};

/// Queues `call` for the thread of `window`, behind every call and message
/// already queued there, and returns at once. False when the window is gone
/// (the call is dropped).
bool PostToWindow(HWND window, std::function<void()> call);

/// Has `call` run on the thread of `window` and returns once it has (or the
/// window is gone). The window's thread runs it from whatever message loop
/// it is in, a modal box's included.
void CallOnWindow(HWND window, std::function<void()> call);

/// Runs the call a kWindowCallMessage carries; for the window procedure.
void RunWindowCall(LPARAM call);

} // namespace platform

#endif // TAVORIN_PLATFORM_WORKER_H
