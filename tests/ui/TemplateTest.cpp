// The resource script and the headless templates describe the same dialogs:
// every control's identifier, kind and text in template order, the drive
// list, and the string table. The headless dialogs are what the native
// tests run, so a drift between the two would let those tests pass against
// a dialog the program does not show.

#include "platform/CWinApp.h"
#include "platform/sim/DialogTemplate.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Reads the whole file into one string. A path that cannot be opened yields an empty string, so
// the blocks cut from it come out empty and the count checks below fail.
std::string readFile(const std::string &path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

/// The numbers of resource.h and the system's few the script uses.
std::map<std::string, int> symbols() {
  // Seeds the three names the script uses that resource.h does not define. Each #define then adds
  // or overwrites an entry, so a later definition of the same name wins. Base 0 lets stoi read
  // both forms, so "0x3F2" gives 1010 and "1011" gives 1011.
  std::map<std::string, int> table = {
      {"IDC_STATIC", -1}, {"IDOK", 1}, {"IDCANCEL", 2}};
  std::string header = readFile(TAVORIN_SOURCE_DIR "/res/resource.h");
  std::regex define(R"(#define\s+(\w+)\s+(0x[0-9A-Fa-f]+|\d+))");
  for (std::sregex_iterator it(header.begin(), header.end(), define), end;
       it != end; ++it)
    table[(*it)[1]] = std::stoi((*it)[2], nullptr, 0);
  return table;
}

// One control line of the script: the statement keyword as written, the identifier resolved
// through symbols(), and the quoted text, which is empty for controls that carry none.
struct RcControl {
  std::string keyword;
  int id;
  std::string text;
};

/// The lines of one block of the script: after `head` up to its END.
std::vector<std::string> block(const std::string &script,
                               const std::string &head) {
  // Only a line that starts with `head` opens the block. The lines between it and BEGIN, such as
  // STYLE and CAPTION, are skipped because `begun` is still false. Only unindented BEGIN and END
  // lines count, and the first END closes the block. If no line starts with `head`, the result is
  // empty.
  std::vector<std::string> lines;
  std::istringstream in(script);
  std::string line;
  bool inside = false, begun = false;
  while (std::getline(in, line)) {
    if (!inside) {
      inside = line.rfind(head, 0) == 0;
      continue;
    }
    if (line.rfind("BEGIN", 0) == 0) {
      begun = true;
      continue;
    }
    if (line.rfind("END", 0) == 0)
      break;
    if (begun)
      lines.push_back(line);
  }
  return lines;
}

std::vector<RcControl> rcControls(const std::string &script,
                                  const std::string &head) {
  std::map<std::string, int> table = symbols();
  std::vector<RcControl> out;
  // The first pattern matches `KEYWORD "text", ID,`. The second matches two bare fields. table.at
  // throws on a name it does not know, which fails the test. Lines that match neither pattern,
  // such as continuation lines, are dropped.
  std::regex withText(R"re(^\s*(\w+)\s+"([^"]*)",\s*(-?\w+),)re");
  std::regex withoutText(R"re(^\s*(\w+)\s+(-?\w+),\s*(-?\w+),)re");
  for (const std::string &line : block(script, head)) {
    std::smatch m;
    if (std::regex_search(line, m, withText)) {
      out.push_back({m[1], table.at(m[3]), m[2]});
    } else if (std::regex_search(line, m, withoutText)) {
      // CONTROL <resource>, <id>, ... or EDITTEXT/COMBOBOX <id>, x, ...
      if (m[1] == "CONTROL")
        out.push_back({"ICON", table.at(m[3]), ""});
      else
        out.push_back({m[1], table.at(m[2]), ""});
    }
  }
  return out;
}

// Maps a headless kind to the keyword the script uses. Icon maps to "ICON", the keyword rcControls
// records for a CONTROL line. A Dialog kind gets "?", which no script keyword equals, so it always
// shows as a mismatch.
std::string kindKeyword(sim::ControlKind kind) {
  switch (kind) {
  case sim::ControlKind::Edit:
    return "EDITTEXT";
  case sim::ControlKind::ComboBox:
    return "COMBOBOX";
  case sim::ControlKind::Button:
    return "PUSHBUTTON";
  case sim::ControlKind::DefButton:
    return "DEFPUSHBUTTON";
  case sim::ControlKind::Static:
    return "LTEXT";
  case sim::ControlKind::GroupBox:
    return "GROUPBOX";
  case sim::ControlKind::Icon:
    return "ICON";
  case sim::ControlKind::Dialog:
    break;
  }
  return "?";
}

// Keeps the low byte of each wide character, which is enough for the plain texts compared here.
// The argument must be non-null and zero-terminated.
std::string narrow(const wchar_t *text) {
  std::string out;
  for (; *text != 0; ++text)
    out += static_cast<char>(*text);
  return out;
}

const std::string kScript = readFile(TAVORIN_SOURCE_DIR "/res/Tavorin.rc");

TEST(Templates, ScriptAndHeadlessTemplatesHoldTheSameControlsInTheSameOrder) {
  struct Case {
    UINT id;
    const char *head;
    size_t controls;
  };
  // Both sides are asserted to hold exactly this many controls before the loop, so indexing
  // headless->controls by the script's position stays in range. Messages give 1-based positions.
  const Case cases[] = {{102, "IDD_TAVORIN_DIALOG DIALOGEX", 50},
                        {100, "IDD_ABOUTBOX DIALOGEX", 5}};
  for (const Case &c : cases) {
    const sim::DialogTemplate *headless = sim::FindDialogTemplate(c.id);
    ASSERT_NE(headless, nullptr) << c.id;
    std::vector<RcControl> script = rcControls(kScript, c.head);
    ASSERT_EQ(script.size(), c.controls) << c.id;
    ASSERT_EQ(headless->controls.size(), c.controls) << c.id;
    for (size_t i = 0; i < script.size(); ++i) {
      const sim::ControlTemplate &h = headless->controls[i];
      EXPECT_EQ(script[i].id, h.id) << c.id << " control " << i + 1;
      EXPECT_EQ(script[i].keyword, kindKeyword(h.kind))
          << c.id << " control " << i + 1;
      EXPECT_EQ(script[i].text, narrow(h.text)) << c.id << " control " << i + 1;
    }
  }
}

TEST(Templates, ScriptAndHeadlessTemplatesHaveTheSameCaptionAndSize) {
  struct Case {
    UINT id;
    const char *name;
  };
  const Case cases[] = {{102, "IDD_TAVORIN_DIALOG"}, {100, "IDD_ABOUTBOX"}};
  for (const Case &c : cases) {
    const sim::DialogTemplate *headless = sim::FindDialogTemplate(c.id);
    ASSERT_NE(headless, nullptr) << c.id;
    std::smatch m;
    // The leading newline keeps the dialog name from matching inside a longer name. The lazy group
    // skips any uppercase keyword lines, such as STYLE, up to the first CAPTION. The script must
    // use bare newlines, because neither `\n` nor `.` matches a carriage return.
    std::regex head(
        std::string("\\n") + c.name +
        R"re( DIALOGEX 0, 0, (\d+), (\d+)\n(?:[A-Z]+ .*\n)*?CAPTION "([^"]*)")re");
    ASSERT_TRUE(std::regex_search(kScript, m, head)) << c.id;
    EXPECT_EQ(std::stoi(m[1]), headless->width) << c.id;
    EXPECT_EQ(std::stoi(m[2]), headless->height) << c.id;
    EXPECT_EQ(m[3].str(), narrow(headless->caption)) << c.id;
  }
}

TEST(Templates, TheDriveListIsTheSameInBoth) {
  std::map<std::string, int> table = symbols();
  // Matches `ID, 0x403, 2L, "X\0",`: two bytes per entry, a letter and the zero the script writes
  // as backslash-zero. The pairs keep script order, and the whole vector is compared, so order and
  // count both matter.
  std::regex entry(R"re(^\s*(\w+),\s*0x403,\s*2L,\s*"(\w)\\0",)re");
  std::vector<std::pair<int, std::string>> script;
  for (const std::string &line : block(kScript, "IDD_TAVORIN_DIALOG DLGINIT")) {
    std::smatch m;
    if (std::regex_search(line, m, entry))
      script.push_back({table.at(m[1]), m[2]});
  }
  const sim::DialogTemplate *headless = sim::FindDialogTemplate(102);
  ASSERT_NE(headless, nullptr);
  std::vector<std::pair<int, std::string>> fromHeadless;
  for (const sim::DialogInitEntry &e : headless->init)
    fromHeadless.push_back({e.control, e.text});
  ASSERT_EQ(script.size(), 23u);
  EXPECT_EQ(script, fromHeadless);
}

TEST(Templates, TheStringTableHoldsTheAboutEntry) {
  // If several lines match, the last one wins. If none match, `text` stays empty and the
  // expectation fails.
  std::regex entry(R"re(^\s*IDS_ABOUTBOX\s+"([^"]*)")re");
  std::string text;
  for (const std::string &line : block(kScript, "STRINGTABLE")) {
    std::smatch m;
    if (std::regex_search(line, m, entry))
      text = m[1];
  }
  EXPECT_EQ(text, "&About Tavorin...");
  CString loaded;
  EXPECT_TRUE(AfxLoadString(101, loaded));
  EXPECT_EQ(narrow(loaded), text);
  // A failed load must also leave the output empty, instead of keeping the text the previous call
  // loaded.
  EXPECT_FALSE(AfxLoadString(102, loaded));
  EXPECT_TRUE(loaded.IsEmpty());
}

} // namespace
