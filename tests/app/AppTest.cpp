// Start-up of the program: the entry names the application after the
// executable, InitInstance runs the main dialog as the main window and then
// ends the program without a message loop, naming a profile key it never
// uses; the help command goes to the framework's help.

#include "app/TavorinApp.h"
#include "platform/sim/Headless.h"
#include "platform/sim/World.h"
#include "ui/TavorinDlg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::ElementsAre;

namespace {

TEST(Application, RunsTheMainDialogAsMainWindowAndEndsWithoutAMessageLoop) {
  sim::Reset();
  sim::ClearModalPlayers();
  int runs = 0;
  CWnd *mainDuringRun = nullptr;
  sim::OnModal(IDD_TAVORIN_DIALOG, [&](CDialog &dialog) {
    ++runs;
    mainDuringRun = g_application.m_pMainWnd;
    EXPECT_EQ(mainDuringRun, &dialog);
    dialog.EndDialog(IDCANCEL);
  });
  EXPECT_EQ(AfxWinMain(nullptr, L"C:\\Tools\\Tavorin.exe"), 0);
  EXPECT_EQ(runs, 1);
  EXPECT_NE(mainDuringRun, nullptr);
  EXPECT_EQ(g_application.m_pMainWnd, nullptr) << "refers to a dead dialog";
  EXPECT_STREQ(g_application.m_pszAppName, L"Tavorin");
  EXPECT_STREQ(g_application.m_pszHelpFilePath, L"C:\\Tools\\Tavorin.HLP");
  EXPECT_STREQ(g_application.m_pszRegistryKey,
               L"Local AppWizard-Generated Applications");
  sim::ClearModalPlayers();
}

TEST(Application, TheAboutBoxFromTheMainDialogIsOwnedByIt) {
  sim::Reset();
  sim::ClearModalPlayers();
  HWND mainWindow = nullptr, aboutOwner = nullptr;
  sim::OnModal(IDD_TAVORIN_DIALOG, [&](CDialog &dialog) {
    mainWindow = dialog.GetSafeHwnd();
    sim::Send(mainWindow, WM_SYSCOMMAND, 16, 0);
    dialog.EndDialog(IDCANCEL);
  });
  sim::OnModal(IDD_ABOUTBOX, [&](CDialog &about) {
    aboutOwner = sim::FromHandle(about.GetSafeHwnd())->owner;
    about.EndDialog(IDOK);
  });
  g_application.InitInstance();
  EXPECT_NE(mainWindow, nullptr);
  EXPECT_EQ(aboutOwner, mainWindow);
  sim::ClearModalPlayers();
}

TEST(Application, TheHelpCommandRunsTheFrameworkHelp) {
  sim::Reset();
  // Its box is captioned with the application's name, which the entry sets.
  AfxWinMain(nullptr, L"C:\\Tools\\Tavorin.exe");
  sim::world().log.Clear();
  LRESULT result = 0;
  EXPECT_TRUE(
      g_application.OnWndMsg(WM_COMMAND, MAKEWPARAM(ID_HELP, 0), 0, &result));
  EXPECT_THAT(sim::Boxes(), ElementsAre("box Tavorin: Failed to launch help."));
  EXPECT_FALSE(g_application.OnWndMsg(WM_COMMAND, MAKEWPARAM(ID_HELP + 1, 0), 0,
                                      &result));
}

} // namespace
