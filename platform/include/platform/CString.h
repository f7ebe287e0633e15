//===- CString.h - The framework's wide string value ---------------------===//
//
// A value type over std::wstring with the members the program uses. It is
// the same in both builds: nothing here touches the system.
//
//===----------------------------------------------------------------------===//

#ifndef TAVORIN_PLATFORM_CSTRING_H
#define TAVORIN_PLATFORM_CSTRING_H

#include "platform/WinTypes.h"

#include <string>

class CString {
public:
  CString() = default;
  CString(LPCWSTR text) : text_(text != nullptr ? text : L"") {}
  CString(const std::wstring &text) : text_(text) {}
  CString(const WCHAR *text, int length) : text_(text, length) {}

  CString &operator=(LPCWSTR text) {
    text_ = text != nullptr ? text : L"";
    return *this;
  }

  operator LPCWSTR() const { return text_.c_str(); }
  LPCWSTR GetString() const { return text_.c_str(); }
  const std::wstring &str() const { return text_; }

  int GetLength() const { return static_cast<int>(text_.size()); }
  bool IsEmpty() const { return text_.empty(); }
  void Empty() { text_.clear(); }

  /// 0 when equal, as the framework's case-sensitive comparison.
  int Compare(LPCWSTR other) const { return text_.compare(other); }

  CString &operator+=(LPCWSTR text) {
    text_ += text;
    return *this;
  }
  friend CString operator+(const CString &a, LPCWSTR b) {
    return CString(a.text_ + b);
  }
  friend CString operator+(LPCWSTR a, const CString &b) {
    return CString(std::wstring(a) + b.text_);
  }
  friend bool operator==(const CString &a, LPCWSTR b) { return a.text_ == b; }
  friend bool operator==(const CString &a, const CString &b) {
    return a.text_ == b.text_;
  }
  friend bool operator!=(const CString &a, LPCWSTR b) { return a.text_ != b; }

private:
  std::wstring text_;
};

#endif // TAVORIN_PLATFORM_CSTRING_H
