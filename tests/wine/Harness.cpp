//===- Harness.cpp - Drives the real Tavorin window from another process --===//
//
// A console program run under Wine beside Tavorin.exe. It starts the
// program, waits until its dialog is visible (the window exists before its
// initialisation ends), and then plays the operator with window messages:
// texts are read with WM_GETTEXT, buttons pressed with posted WM_COMMAND
// (a sent one that opens a modal box would block the harness), keys posted
// to a control so that the dialog manager's own loop handles them, and
// message boxes found by class, caption and owner (WindowDriver.h). The
// suite's cases and the whole runs are in Scenarios.h, the check of the
// resources stored in the executable in Resources.h.
//
//   harness suite <Tavorin.exe>           every case below; exit code =
//   failures.
//                                         The first reads the resources stored
//                                         in the file (templates, drive list,
//                                         string, icon group, manifest)
//   harness show main|about <Tavorin.exe> leaves the program open, for a
//                                         picture; prints the window's
//                                         rectangle
//   harness close                         ends every open Tavorin window
//   harness fuse <Tavorin-simcard.exe> <card> <letter> <device> <fields>
//                <boot loader> <kernel> <rootfs> <NAND boot loader>
//                                         a whole run over the simulated card;
//                                         writes the result fields to <fields>
//   harness refuse <Tavorin-simcard.exe> <card> <letter> <device> <message>
//                <boot loader> <kernel> <rootfs> <NAND boot loader> [<sector>]
//                                         a run the card check must refuse
//                                         with the ERROR box <message>; with
//                                         <sector> typed as the root file
//                                         system's start sector, a run that
//                                         must stop at that text
//   harness watch <Tavorin-simcard.exe> <card> <letter> <device> <fields>
//                <slow ms> <picture request>
//                <boot loader> <kernel> <rootfs> <NAND boot loader>
//                                         a whole run slowed down, watched
//                                         while it writes; the window's
//                                         rectangle goes to <picture request>
//                                         for a picture during the run
//
//===----------------------------------------------------------------------===//

#include "Scenarios.h"
#include "WindowDriver.h"

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace harness;

int wmain(int argc, wchar_t **argv) {
  std::vector<std::wstring> args(argv + 1, argv + argc);
  try {
    if (args.size() == 2 && args[0] == L"suite")
      return runSuite(args[1]);
    if (args.size() == 3 && args[0] == L"show") {
      // Leaves the program open for a picture; "close" ends it.
      auto *p = new Program(args[2]);
      std::vector<HWND> shown{p->dialog};
      if (args[1] == L"about") {
        PostMessageW(p->dialog, WM_SYSCOMMAND, 16, 0);
        shown.push_back(p->waitBox(L"About Tavorin"));
      }
      // The picture is taken once nothing is left to paint, the controls
      // included.
      for (HWND hwnd : shown) {
        std::vector<HWND> windows{hwnd};
        for (HWND child = GetWindow(hwnd, GW_CHILD); child != nullptr;
             child = GetWindow(child, GW_HWNDNEXT))
          windows.push_back(child);
        DWORD_PTR ignored = 0;
        SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_NORMAL, kWaitMs,
                            &ignored);
        waitFor([&] {
          for (HWND w : windows)
            if (GetUpdateRect(w, nullptr, FALSE))
              return false;
          return true;
        });
        SendMessageTimeoutW(hwnd, WM_NULL, 0, 0, SMTO_NORMAL, kWaitMs,
                            &ignored);
      }
      RECT r{};
      GetWindowRect(shown.back(), &r);
      std::printf("%ld %ld %ld %ld\n", r.left, r.top, r.right - r.left,
                  r.bottom - r.top);
      return 0;
    }
    if ((args.size() == 10 && args[0] == L"fuse") ||
        ((args.size() == 10 || args.size() == 11) && args[0] == L"refuse")) {
      SimulatedCard card{args[2], args[3], args[4], L""};
      std::vector<std::wstring> images(args.begin() + 6, args.begin() + 10);
      if (args[0] == L"fuse")
        fuseOverCard(card, args[1], args[5], images);
      else
        refuseCard(card, args[1], args[5], images,
                   args.size() == 11 ? &args[10] : nullptr);
      std::printf("ok    %s over a %s\n", narrow(args[0]).c_str(),
                  narrow(args[4]).c_str());
      return 0;
    }
    if (args.size() == 12 && args[0] == L"watch") {
      SimulatedCard card{args[2], args[3], args[4], args[6]};
      std::vector<std::wstring> images(args.begin() + 8, args.begin() + 12);
      watchRun(card, args[1], args[5], images, args[7]);
      std::printf("ok    watched run over a %s\n", narrow(args[4]).c_str());
      return 0;
    }
    if (args.size() == 1 && args[0] == L"close") {
      auto mains = dialogsOf(0, [](const std::wstring &c) {
        return c.rfind(kMainCaptionStart, 0) == 0;
      });
      for (HWND hwnd : mains) {
        HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                     processOf(hwnd));
        if (process != nullptr) {
          TerminateProcess(process, 0);
          WaitForSingleObject(process, kWaitMs);
          CloseHandle(process);
        }
      }
      return 0;
    }
  } catch (const Failure &f) {
    std::printf("FAIL  %s\n", narrow(f.what).c_str());
    return 1;
  }
  std::printf("usage: harness suite|show main|show "
              "about|close|fuse|refuse|watch ...\n");
  return 2;
}
