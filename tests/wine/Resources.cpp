//===- Resources.cpp - The resources stored in Tavorin.exe ----------------===//

#include "Resources.h"

#include "WindowDriver.h"

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

namespace harness {
namespace {

// ---- The resources stored in the executable --------------------------------
//
// Tavorin.exe is read as a data file, not run: the dialog templates, the
// drive list, the string, the icon group and the manifest are compared with
// what the dialogs are meant to hold. The resource compiler adds and drops
// style bits by itself, so the full stored style of every control is
// compared, not only the bits the script names.

const WORD kNeutralLanguage =
    MAKELANGID(LANG_NEUTRAL, SUBLANG_SYS_DEFAULT);                    // 0x0800
// Only the manifest is expected under this language; checkLanguages expects every other resource
// under kNeutralLanguage.
const WORD kEnglishUs = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US); // 1033
const WORD kDialogInitType = 240;                                     // DLGINIT

// The four control classes the templates use. They are compared as the names kindName gives, so a
// mismatch reads as words.
enum class Kind { Button, Edit, Static, Combo };

// The stored form of one expected control: coordinates in dialog units and the complete style,
// compared bit for bit.
struct ExpectedControl {
  DWORD id; // -1 is stored as 0xFFFFFFFF
  Kind kind;
  const wchar_t *text; // "#N": the ordinal N; null: any non-empty text
  short x, y, w, h;
  DWORD style;
};

// One expected dialog. `name` is its RT_DIALOG identifier, and `count` must equal the length of
// `controls`, which kDialogs computes with sizeof.
struct ExpectedDialog {
  int name;
  DWORD style;
  DWORD exStyle;
  short x, y, w, h;
  const wchar_t *caption;
  bool captionEndsWithWebAddress; // caption, one space, then a web address
  const ExpectedControl *controls;
  size_t count;
};

// The value the identifier -1 takes in the 32-bit id field of an extended item.
const DWORD kStaticId = 0xFFFFFFFF;
// Each constant is the complete style a stored control must carry, including bits the resource
// compiler adds. A group box is a Button-class control with BS_GROUPBOX, which is why the frames
// below are Kind::Button.
const DWORD kChild = WS_CHILD | WS_VISIBLE;
const DWORD kCombo = kChild | CBS_DROPDOWN | CBS_SORT | WS_VSCROLL | WS_TABSTOP;
const DWORD kEdit = kChild | WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL;
const DWORD kPush = kChild | WS_TABSTOP | BS_PUSHBUTTON;
const DWORD kDefault = kChild | WS_TABSTOP | BS_DEFPUSHBUTTON;
const DWORD kLabel = kChild | SS_LEFT | WS_GROUP;
const DWORD kFrame = kChild | BS_GROUPBOX;

// The main dialog's controls in template order, which is its tab order.
const ExpectedControl kMainControls[] = {
    {1011, Kind::Combo, L"", 61, 8, 30, 30, kCombo},
    {1006, Kind::Edit, L"", 143, 7, 89, 14, kEdit},
    {1019, Kind::Button, L"Clear All", 273, 7, 32, 16, kPush},
    {1002, Kind::Edit, L"", 51, 44, 219, 16, kEdit},
    {1003, Kind::Button, L"Browse", 273, 44, 32, 16, kPush},
    {1007, Kind::Edit, L"", 118, 63, 35, 16, kEdit},
    {1008, Kind::Edit, L"", 172, 63, 38, 16, kEdit},
    {1009, Kind::Edit, L"", 251, 63, 18, 16, kEdit},
    {1004, Kind::Edit, L"", 52, 103, 218, 16, kEdit},
    {1005, Kind::Button, L"Browse", 273, 103, 32, 16, kPush},
    {1010, Kind::Edit, L"", 118, 122, 35, 16, kEdit},
    {1012, Kind::Edit, L"", 172, 122, 38, 16, kEdit},
    {1013, Kind::Edit, L"", 251, 122, 18, 16, kEdit},
    {1041, Kind::Edit, L"", 38, 165, 57, 15, kEdit},
    {1022, Kind::Edit, L"", 140, 165, 130, 15, kEdit},
    {1023, Kind::Button, L"Browse", 273, 164, 32, 16, kPush},
    {1014, Kind::Edit, L"", 118, 183, 35, 16, kEdit},
    {1015, Kind::Edit, L"", 172, 183, 38, 16, kEdit},
    {1016, Kind::Edit, L"", 252, 183, 18, 16, kEdit},
    {1000, Kind::Button, L"START", 121, 268, 67, 17, kDefault},
    {kStaticId, Kind::Static, L"Image File:", 12, 47, 36, 8, kLabel},
    {kStaticId, Kind::Static, L"Drive Size", 103, 10, 33, 12, kLabel},
    {kStaticId, Kind::Static, L"SD/MMC Drive", 7, 10, 47, 13, kLabel},
    {kStaticId, Kind::Static, L"The image file will be fused from ", 12, 65,
     106, 12, kLabel},
    {kStaticId, Kind::Static, L"to", 159, 64, 10, 12, kLabel},
    {kStaticId, Kind::Static, L"on driver", 216, 66, 30, 8, kLabel},
    {kStaticId, Kind::Button,
     L"BootLoader(~536KB)-shoud u-boot-movi.bin for SD boot", 7, 34, 302, 52,
     kFrame},
    {kStaticId, Kind::Static, L"Image File:", 12, 106, 36, 8, kLabel},
    {kStaticId, Kind::Static, L"The image file will be fused from ", 12, 124,
     106, 12, kLabel},
    {kStaticId, Kind::Static, L"to", 160, 123, 10, 12, kLabel},
    {kStaticId, Kind::Static, L"on driver", 216, 125, 30, 8, kLabel},
    {kStaticId, Kind::Button, L"Kernel(~4MB)", 7, 90, 302, 55, kFrame},
    {kStaticId, Kind::Button,
     L"Specific Sector-should be root-qtopia.img for root file system", 7, 149,
     302, 55, kFrame},
    {kStaticId, Kind::Static, L"Sector", 14, 167, 22, 8, kLabel},
    {kStaticId, Kind::Static, L"Image File:", 102, 167, 36, 12, kLabel},
    {kStaticId, Kind::Static, L"The image file will be fused from ", 12, 186,
     106, 12, kLabel},
    {kStaticId, Kind::Static, L"to", 160, 185, 10, 12, kLabel},
    {kStaticId, Kind::Static, L"on driver", 216, 187, 30, 8, kLabel},
    {1042, Kind::Edit, L"", 37, 215, 57, 15, kEdit},
    {1024, Kind::Edit, L"", 139, 215, 130, 15, kEdit},
    {1025, Kind::Button, L"Browse", 273, 214, 32, 16, kPush},
    {1017, Kind::Edit, L"", 117, 232, 35, 16, kEdit},
    {1018, Kind::Edit, L"", 171, 232, 38, 16, kEdit},
    {1020, Kind::Edit, L"", 251, 232, 18, 16, kEdit},
    {kStaticId, Kind::Static, L"Sector", 13, 216, 22, 8, kLabel},
    {kStaticId, Kind::Static, L"Image File:", 101, 216, 36, 12, kLabel},
    {kStaticId, Kind::Static, L"The image file will be fused from ", 11, 235,
     106, 12, kLabel},
    {kStaticId, Kind::Static, L"to", 159, 235, 10, 12, kLabel},
    {kStaticId, Kind::Static, L"on driver", 215, 237, 30, 8, kLabel},
    {kStaticId, Kind::Button,
     L"Specific Sector-should be u-boot.bin for nand boot", 5, 204, 302, 55,
     kFrame},
};

// The About box's controls; its copyright line may read anything.
const ExpectedControl kAboutControls[] = {
    {kStaticId, Kind::Static, L"#128", 11, 17, 20, 20, kChild | SS_ICON},
    {kStaticId, Kind::Static, L"Tavorin for Veltrane V1.2", 40, 10, 135, 8,
     kChild | SS_LEFT | WS_GROUP | SS_NOPREFIX},
    {kStaticId, Kind::Static, nullptr, 40, 25, 122, 8,
     kChild | SS_LEFT | WS_GROUP},
    {IDOK, Kind::Button, L"OK", 178, 7, 50, 16,
     kChild | WS_GROUP | WS_TABSTOP | BS_DEFPUSHBUTTON},
    {1006, Kind::Edit, L"", 7, 47, 221, 91,
     kChild | WS_BORDER | WS_VSCROLL | WS_TABSTOP | ES_MULTILINE |
         ES_AUTOHSCROLL | ES_READONLY},
};

// The dialog styles are compared whole, so any bit the resource compiler adds or drops is reported
// as extra or missing.
const ExpectedDialog kDialogs[] = {
    {102, 0x90CA08C8, WS_EX_APPWINDOW, 0, 0, 316, 297, L"Tavorin for Veltrane",
     true, kMainControls, sizeof kMainControls / sizeof kMainControls[0]},
    {100, 0x80C800C8, 0, 0, 0, 235, 145, L"About Tavorin", false,
     kAboutControls, sizeof kAboutControls / sizeof kAboutControls[0]},
};

// Writes exactly `digits` hex digits, most significant first, keeping leading zeros and dropping
// higher bits. For hex(0x800, 4) the shifts are 12, 8, 4 and 0, giving "0x0800".
std::wstring hex(DWORD value, int digits = 8) {
  std::wstring text = L"0x";
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    text += L"0123456789ABCDEF"[(value >> shift) & 0xF];
  return text;
}

/// Every difference found, so that one run reports them all.
class Mismatches {
public:
  void add(const std::wstring &what) { list_.push_back(what); }
  // Records nothing when the values agree. Every value compared here fits in a long.
  void number(const std::wstring &where, const wchar_t *field, long got,
              long want) {
    if (got != want)
      add(where + L" " + field + L": got " + std::to_wstring(got) + L", want " +
          std::to_wstring(want));
  }
  // Also names the differing bits. For got 0x50010000 and want 0x50000000, extra is 0x00010000 and
  // missing is 0x00000000.
  void bits(const std::wstring &where, const wchar_t *field, DWORD got,
            DWORD want) {
    if (got != want)
      add(where + L" " + field + L": got " + hex(got) + L", want " + hex(want) +
          L" (extra " + hex(got & ~want) + L", missing " + hex(want & ~got) +
          L")");
  }
  void text(const std::wstring &where, const wchar_t *field,
            const std::wstring &got, const std::wstring &want) {
    if (got != want)
      add(where + L" " + field + L": got \"" + got + L"\", want \"" + want +
          L"\"");
  }
  // Throws nothing when no mismatch was found. Otherwise it throws one Failure that starts with
  // the count, followed by every message in the order found.
  void raiseIfAny() const {
    if (list_.empty())
      return;
    std::wstring all = std::to_wstring(list_.size()) + L" mismatch(es)";
    for (const std::wstring &m : list_)
      all += L"; " + m;
    throw Failure{all};
  }

private:
  std::vector<std::wstring> list_;
};

/// Reads little-endian fields from a resource; reading past its end fails.
class Reader {
public:
  // Keeps a reference to `data`, so the vector must outlive the Reader. Every caller here reads
  // from a local vector that does.
  Reader(const std::vector<BYTE> &data, const std::wstring &what)
      : data_(data), what_(what) {}
  // Copies raw bytes, so a field at an unaligned offset is read without an unaligned access. The
  // byte order is the host's, which is little-endian on the x86 and amd64 builds the manifest
  // check names.
  template <typename T> T take() {
    need(sizeof(T));
    T value;
    std::memcpy(&value, data_.data() + at_, sizeof value);
    at_ += sizeof value;
    return value;
  }
  /// A text or an ordinal: none (""), "#N" for ordinal N, or the text.
  std::wstring nameOrOrdinal() {
    // A first word of 0xFFFF marks an ordinal, read from the next word. Otherwise the first word
    // is already the first character, and a zero first word means no name.
    WORD first = take<WORD>();
    if (first == 0xFFFF)
      return L"#" + std::to_wstring(take<WORD>());
    std::wstring text;
    for (WORD c = first; c != 0; c = take<WORD>())
      text += static_cast<wchar_t>(c);
    return text;
  }
  std::wstring text() {
    std::wstring text;
    for (WORD c = take<WORD>(); c != 0; c = take<WORD>())
      text += static_cast<wchar_t>(c);
    return text;
  }
  void skip(size_t bytes) {
    need(bytes);
    at_ += bytes;
  }
  // Rounds the offset up to a multiple of four, for example 38 to 40. The result is capped at the
  // end, so aligning never fails; the next take reports the short data instead.
  void alignToDword() { at_ = std::min(data_.size(), (at_ + 3) & ~size_t{3}); }
  size_t left() const { return data_.size() - at_; }

private:
  // Written as a subtraction so that a large `bytes` cannot overflow. This relies on at_ never
  // passing the end, which holds because every advance goes through need or the capped alignment.
  void need(size_t bytes) const {
    if (data_.size() - at_ < bytes)
      throw Failure{what_ + L" ends early, at byte " + std::to_wstring(at_)};
  }
  const std::vector<BYTE> &data_;
  std::wstring what_;
  size_t at_ = 0;
};

/// The executable mapped as a data file, with the list of its resources
/// taken from its resource directory (the lookup by language falls back to
/// other languages, so where a resource is stored is read from the list).
class ResourceFile {
public:
  // Maps the file only to read its resources, without running it. The whole resource directory is
  // listed here, so entries_ is complete before any call to data().
  explicit ResourceFile(const std::wstring &path) {
    module_ = LoadLibraryExW(path.c_str(), nullptr,
                             LOAD_LIBRARY_AS_DATAFILE |
                                 LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    check(module_ != nullptr, L"cannot load " + path +
                                  L" as a data file, error " +
                                  std::to_wstring(GetLastError()));
    // `this` travels as the LONG_PTR to the static callbacks. Each one walks one level deeper:
    // types, then names, then languages.
    EnumResourceTypesW(module_, &ResourceFile::onType,
                       reinterpret_cast<LONG_PTR>(this));
  }
  // Copying is deleted, so the module is freed exactly once.
  ~ResourceFile() { FreeLibrary(module_); }
  ResourceFile(const ResourceFile &) = delete;
  ResourceFile &operator=(const ResourceFile &) = delete;

  struct Entry {
    std::wstring type, name;
    WORD language;
  };
  const std::vector<Entry> &entries() const { return entries_; }

  /// The languages resource `type`/`name` is stored under.
  std::vector<WORD> languages(WORD type, WORD name) const {
    std::vector<WORD> found;
    for (const Entry &e : entries_)
      if (e.type == L"#" + std::to_wstring(type) &&
          e.name == L"#" + std::to_wstring(name))
        found.push_back(e.language);
    return found;
  }

  /// The bytes of a resource stored under exactly `language`.
  std::vector<BYTE> data(WORD type, WORD name, WORD language) const {
    std::wstring what = L"resource " + std::to_wstring(type) + L"/" +
                        std::to_wstring(name) + L" under language " +
                        hex(language, 4);
    // The stored languages are checked before the lookup because FindResourceExW can fall back to
    // another language and would find a resource stored under the wrong one. The failure message
    // lists where the resource actually is.
    std::vector<WORD> stored = languages(type, name);
    bool there = false;
    std::wstring list;
    for (WORD l : stored) {
      there = there || l == language;
      list += (list.empty() ? L"" : L", ") + hex(l, 4);
    }
    check(there, L"no " + what + L" (stored under: " +
                     (list.empty() ? L"none" : list) + L")");
    HRSRC found = FindResourceExW(module_, MAKEINTRESOURCEW(type),
                                  MAKEINTRESOURCEW(name), language);
    check(found != nullptr, L"cannot find " + what);
    const BYTE *bytes =
        static_cast<const BYTE *>(LockResource(LoadResource(module_, found)));
    check(bytes != nullptr, L"cannot read " + what);
    // Copies the bytes, so the result does not depend on the mapped module.
    return std::vector<BYTE>(bytes, bytes + SizeofResource(module_, found));
  }

private:
  // An integer identifier becomes "#N"; for example, the manifest type 24 becomes "#24", which
  // checkLanguages tests for.
  static std::wstring nameOf(LPCWSTR name) {
    return IS_INTRESOURCE(name)
               ? L"#" + std::to_wstring(reinterpret_cast<ULONG_PTR>(name))
               : std::wstring(name);
  }
  // Returning TRUE keeps each enumeration going until it is complete.
  static BOOL CALLBACK onType(HMODULE module, LPWSTR type, LONG_PTR self) {
    EnumResourceNamesW(module, type, &ResourceFile::onName, self);
    return TRUE;
  }
  static BOOL CALLBACK onName(HMODULE module, LPCWSTR type, LPWSTR name,
                              LONG_PTR self) {
    EnumResourceLanguagesW(module, type, name, &ResourceFile::onLanguage, self);
    return TRUE;
  }
  // Adds one entry per type, name and language, so a resource stored under two languages appears
  // twice.
  static BOOL CALLBACK onLanguage(HMODULE, LPCWSTR type, LPCWSTR name,
                                  WORD language, LONG_PTR self) {
    reinterpret_cast<ResourceFile *>(self)->entries_.push_back(
        {nameOf(type), nameOf(name), language});
    return TRUE;
  }
  HMODULE module_ = nullptr;
  std::vector<Entry> entries_;
};

// ---- The one template parser ----

struct StoredControl {
  DWORD helpId, exStyle, style;
  short x, y, w, h;
  DWORD id;
  std::wstring windowClass; // "#N" for a predefined class's ordinal
  std::wstring text;
  WORD extraBytes;
};

// The font fields keep their zero defaults when the template has no font block.
struct StoredDialog {
  WORD version, signature;
  DWORD helpId, exStyle, style;
  WORD count;
  short x, y, w, h;
  std::wstring menu, windowClass, caption;
  WORD points = 0, weight = 0;
  BYTE italic = 0, charset = 0;
  std::wstring font;
  std::vector<StoredControl> controls;
};

/// An extended dialog template: the header (DLGTEMPLATEEX), then its items
/// (DLGITEMTEMPLATEEX), each starting on a DWORD boundary.
StoredDialog parseDialog(const std::vector<BYTE> &data,
                         const std::wstring &what) {
  Reader r(data, what);
  StoredDialog d;
  d.version = r.take<WORD>();
  d.signature = r.take<WORD>();
  // A version of 1 with a 0xFFFF signature marks the extended layout. Any other template is
  // rejected, because the fields below are only read in that layout.
  check(d.version == 1 && d.signature == 0xFFFF,
        what + L" is not an extended template");
  d.helpId = r.take<DWORD>();
  d.exStyle = r.take<DWORD>();
  d.style = r.take<DWORD>();
  d.count = r.take<WORD>();
  d.x = r.take<short>();
  d.y = r.take<short>();
  d.w = r.take<short>();
  d.h = r.take<short>();
  d.menu = r.nameOrOrdinal();
  d.windowClass = r.nameOrOrdinal();
  d.caption = r.text();
  // The font block is present only when the style asks for a font. Without it the font stays
  // empty, and compareDialog reports that.
  if (d.style & (DS_SETFONT | DS_SHELLFONT)) {
    d.points = r.take<WORD>();
    d.weight = r.take<WORD>();
    d.italic = r.take<BYTE>();
    d.charset = r.take<BYTE>();
    d.font = r.text();
  }
  // The header's count drives the loop, and each item starts on a 4-byte boundary. Data that ends
  // before `count` items throws from the Reader.
  for (WORD i = 0; i < d.count; ++i) {
    r.alignToDword();
    StoredControl c;
    c.helpId = r.take<DWORD>();
    c.exStyle = r.take<DWORD>();
    c.style = r.take<DWORD>();
    c.x = r.take<short>();
    c.y = r.take<short>();
    c.w = r.take<short>();
    c.h = r.take<short>();
    c.id = r.take<DWORD>();
    c.windowClass = r.nameOrOrdinal();
    c.text = r.nameOrOrdinal();
    c.extraBytes = r.take<WORD>();
    // Creation data is skipped so the next item is found; compareDialog requires it to be empty.
    r.skip(c.extraBytes);
    d.controls.push_back(c);
  }
  return d;
}

/// The kind a control's class names, by predefined ordinal or class name.
std::wstring kindName(Kind kind) {
  switch (kind) {
  case Kind::Button:
    return L"button";
  case Kind::Edit:
    return L"edit";
  case Kind::Static:
    return L"static";
  case Kind::Combo:
    return L"combo box";
  }
  return L"?";
}

// A predefined class is stored either as an ordinal (0x80 Button, 0x81 Edit, 0x82 Static, 0x85
// ComboBox) or as a name compared without case. Any other class is reported as stored.
std::wstring kindOf(const std::wstring &windowClass) {
  struct Class {
    const wchar_t *ordinal;
    const wchar_t *name;
    Kind kind;
  };
  const Class classes[] = {{L"#128", L"Button", Kind::Button},
                           {L"#129", L"Edit", Kind::Edit},
                           {L"#130", L"Static", Kind::Static},
                           {L"#133", L"ComboBox", Kind::Combo}};
  for (const Class &c : classes)
    if (windowClass == c.ordinal || lstrcmpiW(windowClass.c_str(), c.name) == 0)
      return kindName(c.kind);
  return L"class \"" + windowClass + L"\"";
}

bool isWebAddress(const std::wstring &text) {
  size_t host = 0;
  for (const wchar_t *scheme : {L"https://", L"http://"})
    if (text.rfind(scheme, 0) == 0)
      host = std::wcslen(scheme);
  if (host == 0 && text.rfind(L"www.", 0) != 0)
    return false;
  size_t dot = text.find(L'.', host);
  return dot != std::wstring::npos && dot > host && dot + 1 < text.size() &&
         text.find_first_of(L" \t\r\n") == std::wstring::npos;
}

// ---- The one comparison ----

void compareDialog(const ExpectedDialog &want, const StoredDialog &got,
                   Mismatches &m) {
  // Every field is compared and all differences are collected before returning. The menu and
  // window class must be empty, and the font must be MS Shell Dlg at 8 points, weight 0, upright,
  // character set 1.
  const std::wstring where = L"dialog " + std::to_wstring(want.name);
  m.bits(where, L"style", got.style, want.style);
  m.bits(where, L"extended style", got.exStyle, want.exStyle);
  m.number(where, L"x", got.x, want.x);
  m.number(where, L"y", got.y, want.y);
  m.number(where, L"width", got.w, want.w);
  m.number(where, L"height", got.h, want.h);
  m.text(where, L"menu", got.menu, L"");
  m.text(where, L"window class", got.windowClass, L"");
  // Here the caption must be the expected text, one space, then a text isWebAddress accepts; the
  // address itself may vary.
  if (want.captionEndsWithWebAddress) {
    const std::wstring start = std::wstring(want.caption) + L" ";
    if (got.caption.rfind(start, 0) != 0 ||
        !isWebAddress(got.caption.substr(start.size())))
      m.add(where + L" caption: got \"" + got.caption + L"\", want \"" + start +
            L"\" and a web address");
  } else {
    m.text(where, L"caption", got.caption, want.caption);
  }
  m.text(where, L"font", got.font, L"MS Shell Dlg");
  m.number(where, L"font points", got.points, 8);
  m.number(where, L"font weight", got.weight, 0);
  m.number(where, L"font italic", got.italic, 0);
  m.number(where, L"font character set", got.charset, 1);
  m.number(where, L"control count", static_cast<long>(got.controls.size()),
           static_cast<long>(want.count));

  // Walks only the positions both lists have. A count difference is already reported above, and
  // the loop never reads past either array.
  for (size_t i = 0; i < want.count && i < got.controls.size(); ++i) {
    const ExpectedControl &w = want.controls[i];
    const StoredControl &g = got.controls[i];
    const std::wstring at = where + L" control " + std::to_wstring(i + 1) +
                            L" (id " + std::to_wstring(static_cast<int>(w.id)) +
                            L")";
    // Compared as bits so that -1 shows as 0xFFFFFFFF, the way it is stored.
    m.bits(at, L"id", g.id, w.id);
    m.text(at, L"kind", kindOf(g.windowClass), kindName(w.kind));
    // A null expected text accepts any text that is neither empty nor an ordinal.
    if (w.text != nullptr)
      m.text(at, L"text", g.text, w.text);
    else if (g.text.empty() || g.text[0] == L'#')
      m.add(at + L" text: got \"" + g.text + L"\", want a line of text");
    m.number(at, L"x", g.x, w.x);
    m.number(at, L"y", g.y, w.y);
    m.number(at, L"width", g.w, w.w);
    m.number(at, L"height", g.h, w.h);
    m.bits(at, L"style", g.style, w.style);
    // Every control must have no extended style, no help id and no creation data.
    m.bits(at, L"extended style", g.exStyle, 0);
    m.number(at, L"help id", static_cast<long>(g.helpId), 0);
    m.number(at, L"creation data bytes", g.extraBytes, 0);
  }
}

// ---- The other resources ----

/// Bytes as text, a zero shown as "\0".
std::wstring shown(const std::vector<BYTE> &bytes) {
  // A zero byte is written as a backslash and 0, the form the expected drive texts use.
  std::wstring text;
  for (BYTE b : bytes)
    text += b == 0 ? std::wstring(L"\\0")
                   : std::wstring(1, static_cast<wchar_t>(b));
  return text;
}

/// Template 102's initialisation data: one add-string request (the 16-bit
/// CB_ADDSTRING, 0x0403) for the drive combo box for each letter D to Z,
/// each an 8-bit text with its zero, then the end mark.
void checkDriveList(const ResourceFile &file, Mismatches &m) {
  // Reads entries until a zero control word, which is the end mark. Each entry is a control word,
  // a message word, a 32-bit length and that many bytes. The expected letter is 'C' plus the entry
  // number, so entry 1 is D and entry 23 is Z. Entries past 23 are counted but their text is not
  // checked.
  const std::wstring where = L"initialisation data of 102";
  std::vector<BYTE> data = file.data(kDialogInitType, 102, kNeutralLanguage);
  Reader r(data, where);
  int count = 0;
  for (WORD control = r.take<WORD>(); control != 0; control = r.take<WORD>()) {
    const std::wstring at = where + L" entry " + std::to_wstring(++count);
    WORD message = r.take<WORD>();
    DWORD length = r.take<DWORD>();
    std::vector<BYTE> bytes;
    for (DWORD i = 0; i < length; ++i)
      bytes.push_back(r.take<BYTE>());
    m.number(at, L"control", control, 1011);
    m.bits(at, L"message", message, 0x0403);
    if (count <= 23)
      m.text(at, L"text", shown(bytes),
             std::wstring(1, static_cast<wchar_t>(L'C' + count)) + L"\\0");
  }
  m.number(where, L"entries", count, 23);
  m.number(where, L"bytes after the end mark", static_cast<long>(r.left()), 0);
}

/// String 101 sits in block 7 of the string table (16 counted texts a
/// block), sixth place; the block holds no other text.
void checkString(const ResourceFile &file, Mismatches &m) {
  // Strings are stored in blocks of 16, numbered from 1. For 101 the block is 101/16+1 = 7,
  // holding ids 96 to 111. Each entry is a length word followed by that many UTF-16 units, so an
  // absent string has length 0.
  std::vector<BYTE> data =
      file.data(6 /* RT_STRING */, 101 / 16 + 1, kNeutralLanguage);
  Reader r(data, L"string block 7");
  for (int i = 0; i < 16; ++i) {
    const int id = 96 + i;
    std::wstring text;
    for (WORD n = r.take<WORD>(); n > 0; --n)
      text += static_cast<wchar_t>(r.take<WORD>());
    m.text(L"string " + std::to_wstring(id), L"text", text,
           id == 101 ? L"&About Tavorin..." : L"");
  }
}

/// Icon group 128: nine images, icon resources 1 to 9 in order, 48, 32 and
/// 16 pixels at 4, then 8, then 24 bits per pixel, one plane each; every
/// image a bitmap of the size and depth its entry announces.
void checkIconGroup(const ResourceFile &file, Mismatches &m) {
  // The group header must hold 0, then type 1 for icons, then the count. Each entry is 14 bytes
  // read in order.
  std::vector<BYTE> data =
      file.data(14 /* RT_GROUP_ICON */, 128, kNeutralLanguage);
  Reader r(data, L"icon group 128");
  const std::wstring where = L"icon group 128";
  m.number(where, L"reserved", r.take<WORD>(), 0);
  m.number(where, L"type", r.take<WORD>(), 1);
  WORD count = r.take<WORD>();
  m.number(where, L"images", count, 9);
  const int sizes[] = {48, 32, 16};
  const int depths[] = {4, 8, 24};
  // The loop also stops at 9, so sizes and depths are never indexed past their ends. Size follows
  // i%3 and depth i/3; for example, entry 5 (i=4) must be 32 pixels at 8 bits per pixel.
  for (WORD i = 0; i < count && i < 9; ++i) {
    const int size = sizes[i % 3], depth = depths[i / 3];
    const std::wstring at = where + L" entry " + std::to_wstring(i + 1);
    BYTE width = r.take<BYTE>(), height = r.take<BYTE>(),
         colours = r.take<BYTE>();
    r.take<BYTE>(); // reserved
    WORD planes = r.take<WORD>(), bits = r.take<WORD>();
    DWORD bytes = r.take<DWORD>();
    WORD icon = r.take<WORD>();
    m.number(at, L"width", width, size);
    m.number(at, L"height", height, size);
    m.number(at, L"colour count", colours, depth == 4 ? 16 : 0);
    m.number(at, L"planes", planes, 1);
    m.number(at, L"bits per pixel", bits, depth);
    m.number(at, L"icon resource", icon, i + 1);

    // The entry's byte count must equal the actual size of the icon resource it names.
    std::vector<BYTE> image =
        file.data(3 /* RT_ICON */, icon, kNeutralLanguage);
    m.number(at, L"bytes", static_cast<long>(bytes),
             static_cast<long>(image.size()));
    Reader header(image, L"icon " + std::to_wstring(icon));
    // Each image starts with a 40-byte bitmap header. Its height counts both the colour image and
    // the mask below it, so it is twice the icon size.
    m.number(at, L"image header size", static_cast<long>(header.take<DWORD>()),
             40);
    m.number(at, L"image width", header.take<LONG>(), size);
    m.number(at, L"image height (with mask)", header.take<LONG>(), 2 * size);
    m.number(at, L"image planes", header.take<WORD>(), 1);
    m.number(at, L"image bits per pixel", header.take<WORD>(), depth);
  }
}

/// The manifest (type 24, 1) under 1033: no XML declaration, the trust
/// section and the one dependency on the common controls 6 of the
/// architecture built.
void checkManifest(const ResourceFile &file, Mismatches &m) {
  std::vector<BYTE> data = file.data(24 /* RT_MANIFEST */, 1, kEnglishUs);
  // The manifest is searched as 8-bit text, not parsed, so each wanted attribute may appear
  // anywhere in it.
  const std::string text(data.begin(), data.end());
#ifdef _WIN64
  // The architecture is chosen when the harness is compiled, so the harness must be built for the
  // same architecture as the executable it checks.
  const char *architecture = "processorArchitecture=\"amd64\"";
#else
  const char *architecture = "processorArchitecture=\"x86\"";
#endif
  const char *wanted[] = {"manifestVersion=\"1.0\"",
                          "level=\"asInvoker\"",
                          "uiAccess=\"false\"",
                          "type=\"win32\"",
                          "name=\"Microsoft.Windows.Common-Controls\"",
                          "version=\"6.0.0.0\"",
                          architecture,
                          "publicKeyToken=\"6595b64144ccf1df\"",
                          "language=\"*\""};
  for (const char *w : wanted)
    if (text.find(w) == std::string::npos)
      m.add(L"manifest: no " + std::wstring(w, w + std::strlen(w)));
  if (text.find("<?xml") != std::string::npos)
    m.add(L"manifest: has an XML declaration");
  size_t dependencies = 0;
  // Counts each occurrence of the opening tag, resuming one character after the previous match.
  for (size_t at = text.find("<dependency>"); at != std::string::npos;
       at = text.find("<dependency>", at + 1))
    ++dependencies;
  m.number(L"manifest", L"dependencies", static_cast<long>(dependencies), 1);
}

/// Everything but the manifest is stored under 0x0800, the manifest under
/// 1033 only.
void checkLanguages(const ResourceFile &file, Mismatches &m) {
  // Stored languages are only read from the directory list, so an empty list would pass the loop
  // unnoticed and is rejected first.
  check(!file.entries().empty(), L"the resource directory lists nothing");
  for (const ResourceFile::Entry &e : file.entries()) {
    WORD want = e.type == L"#24" ? kEnglishUs : kNeutralLanguage;
    if (e.language != want)
      m.add(L"resource " + e.type + L"/" + e.name + L" stored under language " +
            hex(e.language, 4) + L", want " + hex(want, 4));
  }
}

void checkDialog(const ResourceFile &file, const ExpectedDialog &dialog,
                 Mismatches &m) {
  std::vector<BYTE> data = file.data(
      5 /* RT_DIALOG */, static_cast<WORD>(dialog.name), kNeutralLanguage);
  compareDialog(
      dialog, parseDialog(data, L"dialog " + std::to_wstring(dialog.name)), m);
}

} // namespace

/// The templates, the drive list, the string, the icon group, the manifest
/// and the languages of everything, read from the executable file.
void storedResources(const std::wstring &exe) {
  // One mapped file serves every part. All mismatches are gathered in `m` and raised together as
  // one Failure at the end.
  ResourceFile file(exe);
  Mismatches m;
  const std::function<void()> parts[] = {
      [&] { checkDialog(file, kDialogs[0], m); },
      [&] { checkDialog(file, kDialogs[1], m); },
      [&] { checkDriveList(file, m); },
      [&] { checkString(file, m); },
      [&] { checkIconGroup(file, m); },
      [&] { checkManifest(file, m); },
      [&] { checkLanguages(file, m); },
  };
  // A part that cannot be read is one mismatch; the others still run.
  for (const auto &part : parts) {
    try {
      part();
    } catch (const Failure &f) {
      m.add(f.what);
    }
  }
  m.raiseIfAny();
}

} // namespace harness
