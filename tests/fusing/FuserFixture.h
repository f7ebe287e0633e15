// A CardFuser over the simulated platform, reporting to a recording stub:
// the tests see every box, size, stage, progress and slot range the run
// reports, in order, as lines.

#ifndef TAVORIN_TESTS_FUSING_FUSERFIXTURE_H
#define TAVORIN_TESTS_FUSING_FUSERFIXTURE_H

#include "fusing/CardFuser.h"
#include "platform/Syscalls.h"
#include "tests/fusing/SimFixture.h"

#include <memory>
#include <string>
#include <vector>

/// Records what a run reports. Its boxes also go to the simulated
/// platform's message box (with no owner), so they stand in the event log
/// between the card's events, where the window's boxes would.
class RecordingReport : public fusing::RunReport {
public:
  void Box(const CString &text, const wchar_t *caption) override {
    calls.push_back("box " + sim::Narrow(caption) + ": " +
                    sim::Narrow(text.str()));
    sys().MessageBoxW(nullptr, text, caption, MB_OK);
  }
  void DriveSize(const CString &text) override {
    calls.push_back("size " + sim::Narrow(text.str()));
  }
  void Total(ULONGLONG bytes) override {
    calls.push_back("total " + std::to_string(bytes));
  }
  void Stage(const wchar_t *image, bool checking) override {
    calls.push_back(std::string(checking ? "check " : "write ") +
                    sim::Narrow(image));
  }
  void Progress(ULONGLONG bytes) override {
    calls.push_back("progress " + std::to_string(bytes));
    progressed += bytes;
  }
  void SlotWritten(size_t slot, uint32_t first, uint32_t last,
                   const CString &driveLetter) override {
    calls.push_back("slot " + std::to_string(slot) + " " +
                    std::to_string(first) + "-" + std::to_string(last) + " " +
                    sim::Narrow(driveLetter.str()));
  }
  void Finished() override { calls.push_back("finished"); }

  /// The calls that begin with `prefix` ("slot", "size", "box").
  std::vector<std::string> Of(const std::string &prefix) const {
    std::vector<std::string> out;
    for (const std::string &c : calls)
      if (c.compare(0, prefix.size(), prefix) == 0)
        out.push_back(c);
    return out;
  }

  std::vector<std::string> calls;
  ULONGLONG progressed = 0;
};

class FuserTest : public SimTest {
protected:
  void SetUp() override {
    SimTest::SetUp();
    report_ = std::make_unique<RecordingReport>();
    fuser_ = std::make_unique<fusing::CardFuser>(*report_);
  }

  void TearDown() override {
    fuser_.reset();
    SimTest::TearDown();
  }

public:
  fusing::CardFuser &fuser() { return *fuser_; }
  RecordingReport &report() { return *report_; }

  /// A run with `driveLetter` and the given paths in run order; the typed
  /// slots start at the dialog's defaults unless `sectors` says otherwise.
  static fusing::RunRequest Request(const wchar_t *driveLetter,
                                    std::vector<std::wstring> paths = {},
                                    std::vector<std::wstring> sectors = {}) {
    fusing::RunRequest r;
    r.driveLetter = driveLetter;
    for (size_t i = 0; i < paths.size(); ++i)
      r.paths[i] = paths[i].c_str();
    r.sectors[2] = L"3600000";
    r.sectors[3] = L"3800000";
    for (size_t i = 0; i < sectors.size(); ++i)
      if (!sectors[i].empty())
        r.sectors[i] = sectors[i].c_str();
    return r;
  }

private:
  std::unique_ptr<RecordingReport> report_;
  std::unique_ptr<fusing::CardFuser> fuser_;
};

#endif // TAVORIN_TESTS_FUSING_FUSERFIXTURE_H
