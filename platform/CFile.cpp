//===- CFile.cpp - The image file over the system-call seam ---------------===//
//
// Written once for both builds: the file goes through the same seam as the
// card, so a test can refuse the open, fail the length query, deliver a
// short read or fail the close, as a network share or a failing disk would.
//
//===----------------------------------------------------------------------===//

#include "platform/CFile.h"

#include "platform/Syscalls.h"

CFile::~CFile() { Abort(); }

static int causeOf(DWORD error) {
  switch (error) {
  case ERROR_FILE_NOT_FOUND:
  case ERROR_PATH_NOT_FOUND:
    return CFileException::fileNotFound;
  case ERROR_ACCESS_DENIED:
    return CFileException::accessDenied;
  case ERROR_SHARING_VIOLATION:
  case ERROR_LOCK_VIOLATION:
    return CFileException::sharingViolation;
  case ERROR_HANDLE_EOF:
    return CFileException::endOfFile;
  default:
    return CFileException::genericException;
  }
}

BOOL CFile::Open(LPCWSTR path, UINT flags, CFileException *error) {
  Abort();
  // The program only ever opens for reading with no sharing (flags 0), so
  // no other program can change the image while it is written.
  (void)flags;
  HANDLE h = sys().CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (error != nullptr) {
      DWORD code = sys().GetLastError();
      *error = CFileException(causeOf(code), code, path);
    }
    return FALSE;
  }
  m_hFile = h;
  m_path = path;
  return TRUE;
}

void CFile::throwLastError() const {
  DWORD code = sys().GetLastError();
  throw new CFileException(causeOf(code), code, m_path);
}

ULONGLONG CFile::GetLength() const {
  LARGE_INTEGER size;
  size.QuadPart = 0;
  if (!sys().GetFileSizeEx(m_hFile, &size))
    throwLastError();
  return static_cast<ULONGLONG>(size.QuadPart);
}

UINT CFile::Read(void *buffer, UINT count) {
  if (count == 0)
    return 0;
  DWORD read = 0;
  if (!sys().ReadFile(m_hFile, buffer, count, &read, nullptr))
    throwLastError();
  return read;
}

void CFile::Close() {
  if (m_hFile == INVALID_HANDLE_VALUE)
    return;
  HANDLE h = m_hFile;
  m_hFile = INVALID_HANDLE_VALUE;
  if (!sys().CloseHandle(h))
    throwLastError();
}

void CFile::Abort() {
  if (m_hFile == INVALID_HANDLE_VALUE)
    return;
  sys().CloseHandle(m_hFile);
  m_hFile = INVALID_HANDLE_VALUE;
}
