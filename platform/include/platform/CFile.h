//===- CFile.h - The image file, opened read-only and unshared -----------===//
//
// The framework's file class, with the members the fusing run uses. Open
// reports failure by its result; length, read and close report it by
// throwing a CFileException, as the framework does. Every call goes through
// the system-call seam, so a test can fail any of them.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_PLATFORM_CFILE_H
#define TAVORIN_PLATFORM_CFILE_H

#include "platform/CString.h"
#include "platform/WinTypes.h"

class CException {
public:
  virtual ~CException() = default;
  void Delete() { delete this; }
};

class CFileException : public CException {
public:
  enum Cause {
    none,
    genericException,
    fileNotFound,
    accessDenied,
    sharingViolation,
    endOfFile,
    diskFull,
    hardIO
  };
  CFileException(int cause, DWORD osError, const CString &fileName)
      : m_cause(cause), m_lOsError(static_cast<LONG>(osError)),
        m_strFileName(fileName) {}

  int m_cause;
  LONG m_lOsError;
  CString m_strFileName;
};

class CFile {
public:
  enum OpenFlags : UINT {
    modeRead = 0x0000,    // read access only
    shareCompat = 0x0000, // no sharing: nobody else may open the file
    shareExclusive = 0x0010,
  };

  CFile() = default;
  ~CFile();
  CFile(const CFile &) = delete;
  CFile &operator=(const CFile &) = delete;

  /// Opens `path` for reading. Flags 0 mean read only with no sharing, so
  /// the open fails while another program has the file open.
  BOOL Open(LPCWSTR path, UINT flags, CFileException *error = nullptr);

  /// The file's length; throws CFileException* on failure.
  ULONGLONG GetLength() const;

  /// Reads up to `count` bytes; returns the bytes read (0 at the end).
  /// Throws CFileException* on failure.
  UINT Read(void *buffer, UINT count);

  /// Closes the file; throws CFileException* when the system refuses.
  void Close();

  /// Closes without throwing; for paths that are already failing.
  void Abort();

  bool IsOpen() const { return m_hFile != INVALID_HANDLE_VALUE; }
  const CString &GetFilePath() const { return m_path; }

  HANDLE m_hFile = INVALID_HANDLE_VALUE;

private:
  [[noreturn]] void throwLastError() const;
  CString m_path;
};

#endif // TAVORIN_PLATFORM_CFILE_H
