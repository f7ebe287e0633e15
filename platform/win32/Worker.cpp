//===- Worker.cpp - One thread beside the window's, on Win32 -------------===//
//
// Implementation here must contain only Win32 specific code.
//
// A plain Win32 thread (the program's runtime has no std::thread), and
// calls carried to the window in posted messages, which every message loop
// of the window's thread delivers: its own, a modal box's, the loops that
// move the window or track its system menu. A call that must be waited for
// signals an event when it has run, also when it threw.
//
//===----------------------------------------------------------------------===//

#include "platform/Worker.h"

#include <memory>

namespace platform {

namespace {

DWORD WINAPI threadStart(LPVOID job) {
  (*static_cast<std::function<void()> *>(job))();
  return 0;
}

/// How long a waiting worker sleeps before it looks whether the window
/// still exists: a window destroyed with the call still queued never runs
/// it.
constexpr DWORD kWindowCheckMs = 100;

} // namespace

WorkerThread::~WorkerThread() { Join(); }

bool WorkerThread::Start(std::function<void()> job) {
  Join();
  job_ = std::move(job);
  thread_ = ::CreateThread(nullptr, 0, &threadStart, &job_, 0, nullptr);
  return thread_ != nullptr;
}

void WorkerThread::Join() {
  if (thread_ == nullptr)
    return;
  ::WaitForSingleObject(thread_, INFINITE);
  ::CloseHandle(thread_);
  thread_ = nullptr;
}

bool PostToWindow(HWND window, std::function<void()> call) {
  auto owned = std::make_unique<std::function<void()>>(std::move(call));
  if (!::PostMessageW(window, kWindowCallMessage, 0,
                      reinterpret_cast<LPARAM>(owned.get())))
    return false;
  owned.release(); // RunWindowCall takes it
  return true;
}

void CallOnWindow(HWND window, std::function<void()> call) {
  HANDLE ran = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (ran == nullptr)
    return;
  struct Signal {
    HANDLE event;
    ~Signal() { ::SetEvent(event); }
  };
  bool queued = PostToWindow(window, [ran, &call] {
    Signal signal{ran};
    call();
  });
  while (queued && ::WaitForSingleObject(ran, kWindowCheckMs) == WAIT_TIMEOUT)
    if (!::IsWindow(window))
      break;
  ::CloseHandle(ran);
}

void RunWindowCall(LPARAM call) {
  std::unique_ptr<std::function<void()>> owned(
      reinterpret_cast<std::function<void()> *>(call));
  (*owned)();
}

} // namespace platform
