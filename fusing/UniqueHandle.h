//===- UniqueHandle.h - A device handle closed on every way out ----------===//
//
// Card access opens a device, makes a few requests and must close it
// whichever request fails; one owner per handle keeps every early return
// from leaking it.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_FUSING_UNIQUEHANDLE_H
#define TAVORIN_FUSING_UNIQUEHANDLE_H

#include "platform/Syscalls.h"

namespace fusing {

class UniqueHandle {
public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  ~UniqueHandle() { Close(); }
  UniqueHandle(const UniqueHandle &) = delete;
  UniqueHandle &operator=(const UniqueHandle &) = delete;
  UniqueHandle(UniqueHandle &&other) noexcept : handle_(other.Release()) {}
  UniqueHandle &operator=(UniqueHandle &&other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.Release();
    }
    return *this;
  }

  bool IsValid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return handle_; }

  /// Gives the handle up without closing it.
  HANDLE Release() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }

  void Close() {
    if (IsValid())
      sys().CloseHandle(Release());
  }

private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

} // namespace fusing

#endif // TAVORIN_FUSING_UNIQUEHANDLE_H
