//===- RunStation.cpp - tavorin station
//------------------------------------===//

#include "station/RunStation.h"

#include "image/BoardChecks.h"
#include "image/ImageFiles.h"
#include "report/Text.h"
#include "station/CardWatch.h"
#include "station/Station.h"
#include "station/StationLog.h"
#include "station/WebServer.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <map>
#include <poll.h>
#include <set>
#include <sys/signalfd.h>
#include <thread>
#include <unistd.h>

namespace tavorin {

namespace {

// Runs the station. It checks what can be checked without a card, opens the images and the log,
// then runs a loop that turns signals, udev events and a once-a-second look at named paths into
// calls on the Station, while a WebServer thread serves the page. Each refusal prints the problem
// and returns kExitRefused, first undoing the signal mask and descriptor if they are already set
// up. The first signal stops new fuses and ends the loop. The run then waits for the running
// fuses, letting a second signal interrupt them, stops the server, and returns kExitFailed if the
// station has notices.
int refuse(const StationEnvironment &env, const std::string &message) {
  PrintProblem(env.err, message);
  return kExitRefused;
}

using Clock = std::chrono::steady_clock;

} // namespace

// A root-fs or NAND boot-loader slot whose typed first sector cannot be worked out is refused up
// front. UINT32_MAX stands for the card size because no card is known yet.
int RunStation(const StationRequest &request, const StationEnvironment &env) {
  std::vector<SlotRequest> slots = request.slots;
  // Cards come later: what can be refused without one is refused now, as
  // `fuse` would refuse it.
  for (const SlotRequest &r : slots)
    if (r.slot == layout::Slot::RootFs ||
        r.slot == layout::Slot::NandBootLoader)
      if (Expected<uint32_t> first = TypedFirstSector(r, UINT32_MAX); !first)
        return refuse(env, first.error());
  Expected<ListenAddress> address = ParseListen(request.listen);
  if (!address)
    return refuse(env, address.error());
  std::string token = request.token;
  // An operator's token under 16 characters is refused. Without --token, one is generated and
  // printed further down.
  if (request.tokenGiven && token.size() < 16)
    return refuse(env, "--token: at least 16 characters, so that it cannot "
                       "be guessed");
  bool generated = false;
  if (!request.tokenGiven) {
    Expected<std::string> made = GenerateToken();
    if (!made)
      return refuse(env, made.error());
    token = *made;
    generated = true;
  }

  Expected<ImageFiles> images = OpenImages(slots);
  if (!images)
    return refuse(env, images.problem().message);
  Expected<std::vector<StationImage>> described =
      DescribeImages(slots, *images);
  if (!described)
    return refuse(env, described.error());
  Expected<std::unique_ptr<StationLog>> log = StationLog::Open(request.db);
  if (!log)
    return refuse(env, log.error());

  // Signals are taken by the loop below, from a descriptor: every thread
  // started from here on has them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    sigaddset(&signals, sig);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &signals, &previous);
  // Non-blocking reads let the loops below take every queued signal and stop once none is left.
  int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) {
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return refuse(env, std::string("signalfd: ") + std::strerror(errno));
  }

  Station station(slots, std::move(*images), std::move(*described), env,
                  log->get(), request.autoFuse);
  WebServer server(station, **log, *address, token);
  // Bind gives the port actually bound, and that port replaces the requested one in the printed
  // address.
  Expected<int> port = server.Bind();
  if (!port) {
    ::close(signalFd);
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return refuse(env, port.error());
  }
  ListenAddress bound = *address;
  bound.port = *port;

  std::string why;
  std::unique_ptr<UdevWatch> udev = UdevWatch::Open(why);
  // Without udev the station still runs and only the named paths are watched.
  if (!udev)
    PrintProblem(env.err, "warning: removable devices are not watched (" + why +
                              "); --card and --watch still are");

  std::fprintf(env.out, "station: http://%s/\n", bound.hostPort().c_str());
  // Off loopback the printed link carries a generated token in the fragment. A token the operator
  // gave is not echoed, and the placeholder TOKEN is printed instead.
  if (!bound.loopback)
    std::fprintf(env.out,
                 "station: open http://%s/#token=%s (every request needs "
                 "the token)\n",
                 bound.hostPort().c_str(), generated ? token.c_str() : "TOKEN");
  else if (generated)
    std::fprintf(env.out, "station: token for POST requests: %s\n",
                 token.c_str());
  std::fprintf(env.out, "station: log %s\n", PrintablePath(request.db).c_str());
  std::fflush(env.out);

  // The thread holds the server by reference and is joined near the end, before the server goes
  // out of scope.
  std::thread serving([&server] { server.Run(); });

  // The watchers' own bookkeeping: which udev devices are readers, and
  // which of them reported a new medium since the last look.
  std::set<std::string> readerPaths;
  std::set<std::string> fresh;
  if (udev)
    for (const std::string &p : udev->Present(ReadSystemView()))
      readerPaths.insert(p);

  // The empty lastLook makes the first pass look at once; the first recheck comes 3 seconds after
  // start.
  Clock::time_point lastLook{}, lastCheck = Clock::now();
  int signalsSeen = 0;
  while (true) {
    // Poll ignores a negative descriptor, so without udev only signals wake the loop. The 250 ms
    // timeout keeps Tick and the timed looks going.
    pollfd fds[2] = {{signalFd, POLLIN, 0},
                     {udev ? udev->fd() : -1, POLLIN, 0}};
    ::poll(fds, 2, 250);
    signalfd_siginfo info;
    while (::read(signalFd, &info, sizeof info) == sizeof info) {
      ++signalsSeen;
      if (signalsSeen == 1) {
        station.StopAccepting();
        std::fprintf(env.err,
                     "tavorin: stopping: no new fuse starts; the running "
                     "ones finish and are logged (a second signal stops "
                     "them)\n");
      } else if (signalsSeen == 2) {
        station.Interrupt();
        std::fprintf(env.err, "tavorin: stopping the running fuses\n");
      }
    }
    // The loop ends only after the signals waiting have been read.
    if (signalsSeen > 0)
      break;
    if (udev && (fds[1].revents & POLLIN)) {
      SystemView sys = ReadSystemView();
      for (const UdevWatch::Event &e : udev->Receive()) {
        if (e.action == "remove") {
          readerPaths.erase(e.devnode);
          station.Gone(e.devnode);
        } else if (FromCardReader(sys, e.name)) {
          readerPaths.insert(e.devnode);
          // A reader says "change" when a medium goes in or out: whatever
          // it holds now is a new card.
          if (e.action == "change")
            fresh.insert(e.devnode);
        }
      }
      // Clearing lastLook forces a look on this same pass, so a udev event is acted on at once
      // rather than up to a second later.
      lastLook = {};
    }
    station.Tick();
    const Clock::time_point now = Clock::now();
    if (now - lastLook >= std::chrono::seconds(1)) {
      lastLook = now;
      SystemView sys = ReadSystemView();
      std::vector<std::string> paths = Matches(request.watch);
      paths.insert(paths.end(), request.cards.begin(), request.cards.end());
      paths.insert(paths.end(), readerPaths.begin(), readerPaths.end());
      // Present holds the paths already taken this pass, and keys holds their cards' keys.
      std::set<std::string> present, keys;
      for (const std::string &p : paths) {
        if (present.count(p))
          continue;
        std::optional<FoundCard> found = LookAt(p, sys);
        // One card reached by two names (a pattern and a --card, a link)
        // is shown once, under the first.
        if (!found || !keys.insert(found->key).second)
          continue;
        present.insert(p);
        // The second argument says whether the reader reported a change for this path since the
        // last look.
        station.Appeared(*found, fresh.count(p) > 0);
      }
      // Each reported change counts for one look only.
      fresh.clear();
      // Any path the station holds that was not found on this look is reported gone, whether it
      // came from udev, a pattern or --card.
      for (const std::string &p : station.Paths())
        if (!present.count(p))
          station.Gone(p);
    }
    if (now - lastCheck >= std::chrono::seconds(3)) {
      lastCheck = now;
      station.Recheck();
    }
  }

  // Running fuses end on their own; a second signal stops them between
  // chunks, and they fail (and are logged) saying so.
  std::thread waiting([&station] { station.WaitForRuns(); });
  // Drained ends the watcher's loop, which checks it at least every 200 ms.
  std::atomic<bool> drained{false};
  std::thread watcher([&] {
    while (!drained) {
      pollfd fd = {signalFd, POLLIN, 0};
      if (::poll(&fd, 1, 200) > 0) {
        signalfd_siginfo info;
        while (::read(signalFd, &info, sizeof info) == sizeof info)
          if (++signalsSeen == 2) {
            station.Interrupt();
            std::fprintf(env.err, "tavorin: stopping the running fuses\n");
          }
      }
    }
  });
  // The fuses finish first, then the watcher stops, then the server, so the page keeps showing the
  // runs until they end.
  waiting.join();
  drained = true;
  watcher.join();
  server.Stop();
  serving.join();
  ::close(signalFd);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Any notice the station raised makes the exit a failure.
  return station.Notices().empty() ? kExitDone : kExitFailed;
}

} // namespace tavorin
