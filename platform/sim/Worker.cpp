//===- Worker.cpp - One thread beside the window's, simulated ------------===//
//
// Native only; the twin of win32/Worker.cpp. There is one thread: a started
// job waits until the message pump has delivered what is posted, then runs
// to its end on the pump's own thread. Each call it queues for the window
// is delivered at once, after the test's turn (World::onPump), as the
// window's thread would answer it while the worker goes on; so a test sees
// one order, every time.
//
//===----------------------------------------------------------------------===//

#include "platform/Worker.h"

#include "platform/sim/WindowSystem.h"
#include "platform/sim/World.h"

#include <deque>
#include <memory>

namespace sim {

namespace {

// Jobs started and not yet run, oldest first.
std::deque<std::function<void()> *> gReady;
bool gInWorker = false;

} // namespace

bool RunReadyWorker() {
  if (gInWorker || gReady.empty())
    return false;
  // Taken out of its WorkerThread: the window may let go of the thread
  // object in a call the job queues, before the job has returned.
  std::function<void()> job = std::move(*gReady.front());
  gReady.pop_front();
  gInWorker = true;
  job();
  gInWorker = false;
  return true;
}

void ResetWorkers() { gReady.clear(); }

} // namespace sim

namespace platform {

namespace {

bool post(HWND window, std::function<void()> call) {
  auto owned = std::make_unique<std::function<void()>>(std::move(call));
  if (!sim::Post(window, kWindowCallMessage, 0,
                 reinterpret_cast<LPARAM>(owned.get())))
    return false;
  owned.release(); // RunWindowCall takes it
  return true;
}

} // namespace

WorkerThread::~WorkerThread() { Join(); }

bool WorkerThread::Start(std::function<void()> job) {
  Join();
  job_ = std::move(job);
  sim::gReady.push_back(&job_);
  // Any non-null value marks a started job.
  thread_ = reinterpret_cast<HANDLE>(&job_);
  return true;
}

void WorkerThread::Join() {
  if (thread_ == nullptr)
    return;
  thread_ = nullptr;
  // A job still waiting runs now, as a thread would have run it meanwhile.
  for (auto it = sim::gReady.begin(); it != sim::gReady.end(); ++it)
    if (*it == &job_) {
      sim::gReady.erase(it);
      std::function<void()> job = std::move(job_);
      job();
      return;
    }
}

bool PostToWindow(HWND window, std::function<void()> call) {
  if (!post(window, std::move(call)))
    return false;
  if (sim::gInWorker) {
    if (sim::world().onPump)
      sim::world().onPump();
    sim::Pump();
  }
  return true;
}

void CallOnWindow(HWND window, std::function<void()> call) {
  if (post(window, std::move(call)))
    sim::Pump();
}

void RunWindowCall(LPARAM call) {
  std::unique_ptr<std::function<void()>> owned(
      reinterpret_cast<std::function<void()> *>(call));
  (*owned)();
}

} // namespace platform
