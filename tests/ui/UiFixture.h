// A fresh simulated world, the application object, and a headless main
// dialog for every test.

#ifndef TAVORIN_TESTS_UI_UIFIXTURE_H
#define TAVORIN_TESTS_UI_UIFIXTURE_H

#include "app/TavorinApp.h"
#include "platform/sim/Headless.h"
#include "platform/sim/World.h"
#include "ui/TavorinDlg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

class UiTest : public ::testing::Test {
protected:
  void SetUp() override {
    sim::Reset();
    sim::ClearModalPlayers();
    // The dialog loads its icon through the program's application object.
    ASSERT_EQ(AfxGetApp(), &g_application);
    dlg_ = std::make_unique<CTavorinDlg>();
    ui_ = std::make_unique<sim::HeadlessDialog>(*dlg_);
    ASSERT_TRUE(ui_->IsOpen());
  }
  void TearDown() override {
    ui_.reset();
    dlg_.reset();
    sim::ClearModalPlayers();
  }

  CTavorinDlg &dlg() { return *dlg_; }
  sim::HeadlessDialog &ui() { return *ui_; }
  HWND window() { return ui_->Window(); }

private:
  std::unique_ptr<CTavorinDlg> dlg_;
  std::unique_ptr<sim::HeadlessDialog> ui_;
};

#endif // TAVORIN_TESTS_UI_UIFIXTURE_H
