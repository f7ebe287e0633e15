//===- HostFiles.cpp - Real host files behind the seam --------------------===//
//
// Native only. A path that names no device opens a real file of the host
// (the wide path as UTF-8), with the system's sharing rule: an open fails
// with ERROR_SHARING_VIOLATION while another handle's share mode does not
// admit it, so the image file opened with no sharing keeps every other
// opener out. The failure switches apply to every call, so a test can fail
// the length query, deliver a short read or fail the close of one file.
//
//===----------------------------------------------------------------------===//

#include "platform/sim/Host.h"
#include "platform/sim/World.h"

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <sys/stat.h>

namespace sim {

namespace {

// Returned when CREATE_NEW meets a file that already exists.
constexpr DWORD kErrorFileExists = 80;

// One open host file; the map below owns it and uses its own address as the handle given to the
// caller.
struct HostFile {
  std::wstring path;
  // The weakly canonical host path, so two spellings of one file meet in the sharing check.
  std::string canonical;
  std::FILE *file = nullptr;
  // The access and share mode given at open, kept for the sharing check of every later open of the
  // same file.
  DWORD access = 0;
  DWORD share = 0;
};

// Every host file still open, keyed by handle; an entry leaves only through CloseHandle or
// CloseAllHostFiles.
std::map<HANDLE, std::unique_ptr<HostFile>> gFiles;

// Sets the last error and returns FALSE, for the BOOL calls below.
BOOL fail(DWORD error) {
  sys().SetLastError(error);
  return FALSE;
}

HostFile *find(HANDLE h) {
  auto it = gFiles.find(h);
  return it != gFiles.end() ? it->second.get() : nullptr;
}

// Consults the world's failure switches for this call and path and records the call in the log.
std::optional<Hit> switched(Call call, const std::wstring &path) {
  return CheckAndRecord(world().faults, world().log, call, path);
}

void log(EventKind kind, const HostFile &f, uint64_t offset = 0,
         uint64_t size = 0) {
  world().log.Record(kind, f.path, offset, size);
}

// The system's rule: each side's share mode must admit the other's access.
bool conflicts(const HostFile &open, DWORD access, DWORD share) {
  // A share mode admits an access when every right asked for is shared: GENERIC_READ needs
  // FILE_SHARE_READ, GENERIC_WRITE needs FILE_SHARE_WRITE.
  auto admits = [](DWORD shareMode, DWORD wanted) {
    if ((wanted & GENERIC_READ) != 0 && (shareMode & FILE_SHARE_READ) == 0)
      return false;
    if ((wanted & GENERIC_WRITE) != 0 && (shareMode & FILE_SHARE_WRITE) == 0)
      return false;
    return true;
  };
  // Checked both ways: an existing handle opened for reading with share 0 refuses a new read that
  // shares reading, because the old share mode admits no reader.
  return !admits(open.share, access) || !admits(share, open.access);
}

HANDLE WINAPI hostCreateFileW(LPCWSTR path, DWORD access, DWORD share,
                              LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD,
                              HANDLE) {
  namespace fs = std::filesystem;
  // A null path is taken as empty, which then fails as a missing path.
  std::wstring wide = path != nullptr ? path : L"";
  // Every refused open is logged as OpenFailed with its error code before it returns
  // INVALID_HANDLE_VALUE.
  auto failOpen = [&](DWORD error) {
    Event e{EventKind::OpenFailed};
    e.path = wide;
    e.code = error;
    world().log.Add(e);
    sys().SetLastError(error);
    return INVALID_HANDLE_VALUE;
  };
  // A failure switch is checked before the path is even looked at, so it can fail any open.
  if (std::optional<Hit> hit = switched(Call::CreateFileW, wide))
    return failOpen(hit->error);
  if (wide.empty())
    return failOpen(ERROR_PATH_NOT_FOUND);

  std::string host = HostPath(wide);
  std::error_code ec;
  bool exists = fs::exists(host, ec);
  // A directory can never be opened as a file; it fails with ERROR_ACCESS_DENIED.
  if (exists && fs::is_directory(host, ec))
    return failOpen(ERROR_ACCESS_DENIED);
  fs::path parent = fs::path(host).parent_path();
  // A new file needs an existing parent directory; a bare file name has an empty parent and
  // passes.
  if (!exists && !parent.empty() && !fs::is_directory(parent, ec))
    return failOpen(ERROR_PATH_NOT_FOUND);
  if (!exists && disposition == OPEN_EXISTING)
    return failOpen(ERROR_FILE_NOT_FOUND);
  if (exists && disposition == CREATE_NEW)
    return failOpen(kErrorFileExists);

  // Compared against every open file with the same canonical path, so the sharing rule holds
  // across spellings of one path.
  std::string canonical = fs::weakly_canonical(host, ec).string();
  for (const auto &entry : gFiles)
    if (entry.second->canonical == canonical &&
        conflicts(*entry.second, access, share))
      return failOpen(ERROR_SHARING_VIOLATION);

  const char *mode = "rb";
  // Writers of CREATE_ALWAYS or CREATE_NEW get "w+b", which creates or empties the file; other
  // writers get "r+b", which keeps the contents; readers get "rb".
  if ((access & GENERIC_WRITE) != 0)
    mode = disposition == CREATE_ALWAYS || disposition == CREATE_NEW ? "w+b"
                                                                     : "r+b";
  std::FILE *file = std::fopen(host.c_str(), mode);
  if (file == nullptr)
    return failOpen(ERROR_ACCESS_DENIED);

  auto f = std::make_unique<HostFile>();
  f->path = wide;
  f->canonical = canonical;
  f->file = file;
  f->access = access;
  f->share = share;
  // The handle is the HostFile's address, distinct for every file open at once; it is logged
  // before the map takes ownership.
  HANDLE h = f.get();
  log(EventKind::Open, *f);
  gFiles[h] = std::move(f);
  return h;
}

BOOL WINAPI hostCloseHandle(HANDLE handle) {
  HostFile *f = find(handle);
  if (f == nullptr)
    return fail(ERROR_INVALID_HANDLE);
  // The switch is checked first, but the file is closed and removed in either case, so a failed
  // close still frees the handle.
  std::optional<Hit> hit = switched(Call::CloseHandle, f->path);
  log(EventKind::Close, *f);
  // Released even when the close reports failure, as the system does.
  std::fclose(f->file);
  gFiles.erase(handle);
  return hit ? fail(hit->error) : TRUE;
}

BOOL WINAPI hostReadFile(HANDLE handle, LPVOID buffer, DWORD size, LPDWORD read,
                         LPOVERLAPPED) {
  // The count is cleared first, so every failure path reports zero bytes read.
  if (read != nullptr)
    *read = 0;
  HostFile *f = find(handle);
  if (f == nullptr)
    return fail(ERROR_INVALID_HANDLE);
  std::optional<Hit> hit = switched(Call::ReadFile, f->path);
  // A switch with no transfer fails the read outright; one with a transfer lets it through, cut
  // short.
  if (hit && !hit->transfer)
    return fail(hit->error);
  if ((f->access & GENERIC_READ) == 0)
    return fail(ERROR_ACCESS_DENIED);
  // The position before the read is logged as the read's offset.
  auto offset = static_cast<uint64_t>(ftello(f->file));
  // With a transfer of 4 and a size of 512, only 4 bytes are read, which gives a test a short
  // read.
  DWORD wanted = hit ? std::min(*hit->transfer, size) : size;
  size_t got = std::fread(buffer, 1, wanted, f->file);
  // A short read without a stream error is the end of the file and still succeeds, reporting the
  // bytes actually read.
  if (got < wanted && std::ferror(f->file) != 0)
    return fail(ERROR_READ_FAULT);
  log(EventKind::Read, *f, offset, got);
  if (read != nullptr)
    *read = static_cast<DWORD>(got);
  return TRUE;
}

BOOL WINAPI hostWriteFile(HANDLE handle, LPCVOID buffer, DWORD size,
                          LPDWORD written, LPOVERLAPPED) {
  if (written != nullptr)
    *written = 0;
  HostFile *f = find(handle);
  if (f == nullptr)
    return fail(ERROR_INVALID_HANDLE);
  // The same switch rules as the read: no transfer fails, a transfer cuts the write to at most
  // that many bytes.
  std::optional<Hit> hit = switched(Call::WriteFile, f->path);
  if (hit && !hit->transfer)
    return fail(hit->error);
  if ((f->access & GENERIC_WRITE) == 0)
    return fail(ERROR_ACCESS_DENIED);
  auto offset = static_cast<uint64_t>(ftello(f->file));
  DWORD wanted = hit ? std::min(*hit->transfer, size) : size;
  size_t put = std::fwrite(buffer, 1, wanted, f->file);
  // A short write is a failure here and is not logged.
  if (put < wanted)
    return fail(ERROR_WRITE_FAULT);
  log(EventKind::Write, *f, offset, put);
  if (written != nullptr)
    *written = static_cast<DWORD>(put);
  return TRUE;
}

BOOL WINAPI hostSetFilePointerEx(HANDLE handle, LARGE_INTEGER distance,
                                 PLARGE_INTEGER newPosition, DWORD method) {
  HostFile *f = find(handle);
  if (f == nullptr)
    return fail(ERROR_INVALID_HANDLE);
  if (std::optional<Hit> hit = switched(Call::SetFilePointerEx, f->path))
    return fail(hit->error);
  // Any method other than FILE_BEGIN or FILE_CURRENT is taken as from the end.
  int whence = method == FILE_BEGIN     ? SEEK_SET
               : method == FILE_CURRENT ? SEEK_CUR
                                        : SEEK_END;
  // A seek the stream refuses fails with ERROR_INVALID_PARAMETER; a seek that succeeds logs the
  // new position, not the distance.
  if (fseeko(f->file, static_cast<off_t>(distance.QuadPart), whence) != 0)
    return fail(ERROR_INVALID_PARAMETER);
  auto at = static_cast<uint64_t>(ftello(f->file));
  log(EventKind::Seek, *f, at);
  if (newPosition != nullptr)
    newPosition->QuadPart = static_cast<LONGLONG>(at);
  return TRUE;
}

BOOL WINAPI hostFlushFileBuffers(HANDLE handle) {
  HostFile *f = find(handle);
  if (f == nullptr)
    return fail(ERROR_INVALID_HANDLE);
  if (std::optional<Hit> hit = switched(Call::FlushFileBuffers, f->path))
    return fail(hit->error);
  log(EventKind::Flush, *f);
  return std::fflush(f->file) == 0 ? TRUE : fail(ERROR_WRITE_FAULT);
}

BOOL WINAPI hostGetFileSizeEx(HANDLE handle, PLARGE_INTEGER size) {
  HostFile *f = find(handle);
  if (f == nullptr)
    return fail(ERROR_INVALID_HANDLE);
  if (std::optional<Hit> hit = switched(Call::GetFileSizeEx, f->path))
    return fail(hit->error);
  // Flushed first so bytes still in the stream's buffer count: ten bytes written but not flushed
  // would otherwise leave st_size at 0.
  std::fflush(f->file);
  struct stat st;
  if (fstat(fileno(f->file), &st) != 0)
    return fail(ERROR_GEN_FAILURE);
  size->QuadPart = static_cast<LONGLONG>(st.st_size);
  return TRUE;
}

// No host file takes a control code: a known handle fails with ERROR_INVALID_FUNCTION, an unknown
// one with ERROR_INVALID_HANDLE.
BOOL WINAPI hostDeviceIoControl(HANDLE handle, DWORD, LPVOID, DWORD, LPVOID,
                                DWORD, LPDWORD, LPOVERLAPPED) {
  return fail(find(handle) != nullptr ? ERROR_INVALID_FUNCTION
                                      : ERROR_INVALID_HANDLE);
}

// Only the size is read; no handle is made, so nothing is logged.
BOOL WINAPI hostGetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS,
                                     LPVOID information) {
  namespace fs = std::filesystem;
  std::wstring wide = path != nullptr ? path : L"";
  std::error_code ec;
  std::string host = HostPath(wide);
  if (wide.empty() || !fs::exists(host, ec))
    return fail(ERROR_FILE_NOT_FOUND);
  auto *data = static_cast<WIN32_FILE_ATTRIBUTE_DATA *>(information);
  *data = WIN32_FILE_ATTRIBUTE_DATA{};
  // A directory gets only its attribute; its size fields stay zero.
  if (fs::is_directory(host, ec)) {
    data->dwFileAttributes = FILE_ATTRIBUTE_DIRECTORY;
    return TRUE;
  }
  uintmax_t bytes = fs::file_size(host, ec);
  if (ec)
    return fail(ERROR_ACCESS_DENIED);
  // Splits the 64-bit size: 0x140000000 bytes gives a high part of 1 and a low part of 0x40000000.
  data->nFileSizeHigh = static_cast<DWORD>(static_cast<uint64_t>(bytes) >> 32);
  data->nFileSizeLow = static_cast<DWORD>(bytes);
  return TRUE;
}

} // namespace

std::string HostPath(const std::wstring &path) { return Narrow(path); }

// Points the file entries of the table at the host calls; entries not named here stay as they
// were.
void InstallHostFiles(platform::Syscalls &table) {
  table.CreateFileW = hostCreateFileW;
  table.CloseHandle = hostCloseHandle;
  table.ReadFile = hostReadFile;
  table.WriteFile = hostWriteFile;
  table.SetFilePointerEx = hostSetFilePointerEx;
  table.FlushFileBuffers = hostFlushFileBuffers;
  table.GetFileSizeEx = hostGetFileSizeEx;
  table.GetFileAttributesExW = hostGetFileAttributesExW;
  table.DeviceIoControl = hostDeviceIoControl;
}

// Listed in handle order, which is map order and not the order of opening.
std::vector<std::wstring> OpenHostFiles() {
  std::vector<std::wstring> paths;
  for (const auto &entry : gFiles)
    paths.push_back(entry.second->path);
  return paths;
}

// Closes every file without failure switches or log events and empties the map, for a reset
// between tests.
void CloseAllHostFiles() {
  for (auto &entry : gFiles)
    std::fclose(entry.second->file);
  gFiles.clear();
}

} // namespace sim
