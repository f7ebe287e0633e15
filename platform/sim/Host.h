//===- Host.h - The simulated host under the simulated card ---------------===//
//
// Native only. The base entries of the native system-call table: the last
// error, error texts, local memory and debugger output (Kernel.cpp), real
// host files opened by path (HostFiles.cpp), and message boxes and device
// notices (User.cpp). The simulated card is installed over them.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_PLATFORM_SIM_HOST_H
#define TAVORIN_PLATFORM_SIM_HOST_H

#include "platform/Syscalls.h"

#include <string>
#include <vector>

namespace sim {

void InstallKernel(platform::Syscalls &table);
void InstallHostFiles(platform::Syscalls &table);
void InstallUser(platform::Syscalls &table);
void InstallBusy(platform::Syscalls &table);

/// Blocks from LocalAlloc (and FormatMessageW's own) not yet freed.
size_t LiveLocalAllocations();
void ResetKernel();

/// Paths of host files still open.
std::vector<std::wstring> OpenHostFiles();
void CloseAllHostFiles();

/// The host path of a wide path: UTF-8.
std::string HostPath(const std::wstring &path);

} // namespace sim

#endif // TAVORIN_PLATFORM_SIM_HOST_H
