//===- Station.h - A bench that fuses every card put in ------------------===//
//
// The station holds the images, opened, measured and hashed once at start,
// and the cards it has been shown. Each card gets exactly the checks,
// plan, writer and verifier of `tavorin fuse` with one card: it is checked
// when it appears (and again every few seconds while it waits), and once
// more, holding it, when its fuse starts. Every card is fused on a thread
// of its own with its own pipeline, so cards put in at different times run
// at their own speeds, and one that fails stops no other.
//
// Cards are named to the outside only by an opaque id, new for every
// appearance: a request can name no path, and a stale page cannot fuse a
// card that was swapped in the same reader meanwhile.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_CLI_STATION_STATION_H
#define TAVORIN_CLI_STATION_STATION_H

#include "card/DeviceClass.h"
#include "image/ImageFiles.h"
#include "image/Plan.h"
#include "support/Syscalls.h"
#include "io/Tuning.h"
#include "station/CardState.h"
#include "station/StationLog.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavorin {

/// A card as the watchers found it, before any check.
struct FoundCard {
  std::string path; // the device or card image file
  std::string key;  // what it is: device number or file, size, serial
  uint64_t sectors = 0;
  std::string reader; // the reader or port it sits in, for the log
  std::string serial; // the card's serial where sysfs shows one
  std::string cid;    // an SD/MMC card's CID
};

/// One image of the station, as the page and the log show it.
struct StationImage {
  layout::Slot slot = layout::Slot::BootLoader;
  std::string file;
  ImageFormat format = ImageFormat::Plain;
  uint64_t fileBytes = 0;
  uint64_t bytes = 0;
  std::string sha256;     // of the image's bytes, as they land on the card
  std::string sectorText; // typed slots: the first sector
};

/// Where the station talks to the operator and how it writes.
struct StationEnvironment {
  std::FILE *out = stdout;
  std::FILE *err = stderr;
  IoTuning tuning = DefaultTuning();
};

/// What a fuse request came to.
enum class FuseAnswer { Started, Unknown, Busy, Stopping };

class Station {
public:
  /// `slots` already measured by OpenImages(); `images` the files it opened.
  Station(std::vector<SlotRequest> slots, ImageFiles images,
          std::vector<StationImage> described, StationEnvironment env,
          StationLog *log, bool autoFuse);
  ~Station();
  Station(const Station &) = delete;
  Station &operator=(const Station &) = delete;

  /// The card at `found.path` is there (again). A card already shown with
  /// the same key stays as it is, unless `fresh` says the medium changed.
  void Appeared(const FoundCard &found, bool fresh = false);
  /// The card at `path` is gone; one being fused goes once its run ends.
  void Gone(const std::string &path);
  /// Paths of every card shown, for the watchers' bookkeeping.
  std::vector<std::string> Paths();
  /// Checks every idle card that waits or was refused again: a card
  /// mounted meanwhile is refused, one unmounted becomes ready.
  void Recheck();
  /// Publishes the verify progress of cards being verified.
  void Tick();

  FuseAnswer Fuse(const std::string &id);
  /// Every waiting card; the ids started.
  std::vector<std::string> FuseAll();

  /// No new fuse starts; --auto stops too.
  void StopAccepting();
  /// Running fuses stop between chunks and fail, saying so.
  void Interrupt();
  /// Waits for every running fuse to end (and be logged).
  void WaitForRuns();
  bool Stopping() const;

  /// The page's view: the cards (JSON array), the images, the version.
  std::string CardsJson();
  std::string ImagesJson() const;
  /// Waits until the state is newer than `seen` or `timeout` passes;
  /// returns the current version.
  uint64_t WaitForChange(uint64_t seen, std::chrono::milliseconds timeout);
  uint64_t Version();
  /// A message for the operator that the page shows once (a log that could
  /// not be written), newest last.
  std::vector<std::string> Notices();

private:
  struct Card;
  std::shared_ptr<Card> findLocked(const std::string &id);
  void apply(Card &card, const CardEvent &event); // under mutex_
  void check(const std::shared_ptr<Card> &card);
  FuseAnswer fuseLocked(const std::shared_ptr<Card> &card);
  void run(std::shared_ptr<Card> card);
  void changed();                       // under mutex_
  void notice(const std::string &text); // under mutex_

  std::vector<SlotRequest> slots_;
  ImageFiles images_;
  std::vector<StationImage> described_;
  StationEnvironment env_;
  StationLog *log_;
  bool auto_;

  mutable std::mutex mutex_;
  std::condition_variable changedCv_;
  uint64_t version_ = 1;
  uint64_t nextId_ = 1;
  uint64_t logged_ = 0; // runs logged since start, so a page knows to look
  bool stopping_ = false;
  volatile std::sig_atomic_t interrupt_ = 0;
  std::vector<std::shared_ptr<Card>> cards_;
  std::vector<std::thread> runs_;
  std::vector<std::thread::id> ended_; // runs_ whose run() has returned
  size_t running_ = 0;
  std::condition_variable runsCv_;
  std::vector<std::string> notices_;
};

/// The images as the station shows them: hashed now, once (a compressed one
/// decompressed to hash what lands on the card).
Expected<std::vector<StationImage>>
DescribeImages(const std::vector<SlotRequest> &slots, ImageFiles &images);

} // namespace tavorin

#endif // TAVORIN_CLI_STATION_STATION_H
