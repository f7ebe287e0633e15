// A fresh simulated world and a headless main dialog for every test; after
// every test, whatever it did, no handle and no local block may be left.

#ifndef TAVORIN_TESTS_UI_DIALOGFIXTURE_H
#define TAVORIN_TESTS_UI_DIALOGFIXTURE_H

#include "platform/sim/Headless.h"
#include "tests/fusing/SimFixture.h"
#include "ui/TavorinDlg.h"

#include <memory>

class DialogTest : public SimTest {
protected:
  void SetUp() override {
    SimTest::SetUp();
    dlg_ = std::make_unique<CTavorinDlg>();
    ui_ = std::make_unique<sim::HeadlessDialog>(*dlg_);
    ASSERT_TRUE(ui_->IsOpen());
    sim::world().log.Clear();
  }

  void TearDown() override {
    ui_.reset();
    dlg_.reset();
    SimTest::TearDown();
  }

public:
  CTavorinDlg &dlg() { return *dlg_; }
  sim::HeadlessDialog &ui() { return *ui_; }

private:
  std::unique_ptr<CTavorinDlg> dlg_;
  std::unique_ptr<sim::HeadlessDialog> ui_;
};

#endif // TAVORIN_TESTS_UI_DIALOGFIXTURE_H
