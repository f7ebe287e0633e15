// Device paths and result numbers go into fixed buffers; a text that does
// not fit must be cut and terminated, never written past the buffer.

#include "platform/BoundedFormat.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BoundedFormat, CutsAndTerminatesLikeTheSystemFormatter) {
  struct Case {
    size_t size;
    std::wstring expected;
    bool whole;
  };
  // "\\?\e:" is six characters: a buffer of seven holds it exactly.
  const Case cases[] = {
      {7, L"\\\\?\\e:", true},
      {6, L"\\\\?\\e", false},
      {1, L"", false},
  };
  for (const Case &c : cases) {
    WCHAR buffer[16];
    std::fill(std::begin(buffer), std::end(buffer), L'#');
    bool whole = FormatBounded(&buffer[0], c.size, L"\\\\?\\%lc:",
                               static_cast<wint_t>('e'));
    EXPECT_EQ(whole, c.whole) << c.size;
    EXPECT_EQ(std::wstring(buffer), c.expected) << c.size;
    EXPECT_EQ(buffer[c.size], L'#') << "wrote past a buffer of " << c.size;
  }
}

TEST(BoundedFormat, ANothingBufferIsLeftAlone) {
  WCHAR cell = L'#';
  EXPECT_FALSE(FormatBounded(&cell, 0, L"%d", 1));
  EXPECT_EQ(cell, L'#');
}

TEST(BoundedFormat, ATextLongerThanTheFirstGuessIsCutNotLost) {
  std::wstring longText(500, L'x');
  WCHAR buffer[300];
  EXPECT_FALSE(FormatBounded(&buffer[0], 300, L"%ls", longText.c_str()));
  EXPECT_EQ(std::wstring(buffer), longText.substr(0, 299));
}

} // namespace
