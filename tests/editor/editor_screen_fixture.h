// A headless screen with the editor's tables on it, for the tests of the
// editor's screens: keys are scripted, and every screen that was shown when
// a key was read can be looked at afterwards.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "editor/tables.h"
#include "platform/headless_screen.h"
#include "tui/keys.h"
#include "tui/ui.h"

namespace screen_testing {

namespace key = tui::key;
using Frame = platform::HeadlessScreen::Frame;

inline int Alt(char letter) { return key::AltLetter(letter); }

class EditorScreenTest : public ::testing::Test {
 protected:
  EditorScreenTest() : ui(screen, tui::kColourPalette) { editor.insertMode = false; }

  void Keys(std::initializer_list<int> keys) { screen.QueueKeys(keys); }
  void Type(std::string_view text) { screen.QueueText(text); }
  void Repeat(int key, int times) {
    for (int i = 0; i < times; ++i) screen.QueueKey(key);
  }

  const Frame& At(std::size_t i) const {
    static const Frame kNone;
    const auto& frames = screen.Frames();
    EXPECT_LT(i, frames.size()) << "no screen was shown at key " << i;
    return i < frames.size() ? frames[i] : kNone;
  }
  const Frame& Last() const { return At(screen.Frames().size() - 1); }
  std::size_t FrameCount() const { return screen.Frames().size(); }

  // The area slots filled with numbers 1.. and tags T1.., all used.
  void FillAreas(int count) {
    for (int i = 0; i < count; ++i) SetArea(i, i + 1, "T" + std::to_string(i + 1));
    editor.areaCount = std::int16_t(count);
  }
  editor::EditorArea& SetArea(int slot, int number, std::string_view tag,
                              std::string_view path = {}) {
    editor::EditorArea& area = editor.areas[std::size_t(slot)];
    area.number = std::uint16_t(number);
    area.numberText.Set(editor::RightAligned(number, 5));
    area.echoTag.Set(tag);
    area.basePath.Set(path);
    area.areaType = editor::kAreaTypeNormal;
    area.mark = 1;
    return area;
  }
  editor::EditorAka& SetAka(int slot, int number, std::string_view address) {
    editor::EditorAka& aka = editor.akas[std::size_t(slot)];
    aka.numberText.Set(editor::RightAligned(number, 2));
    aka.addressText.Set(address);
    return aka;
  }

  platform::HeadlessScreen screen;
  tui::Ui ui;
  editor::Editor editor;
};

// The attribute of every cell of (row, column .. column + length - 1).
inline std::vector<std::uint8_t> Attributes(const Frame& frame, int row, int column, int length) {
  std::vector<std::uint8_t> attributes;
  for (int c = column; c < column + length; ++c) attributes.push_back(frame.CellAt(row, c).attribute);
  return attributes;
}

// True when the frame shows a window frame over rows top..top+height and
// columns left..left+width with title (none when empty).
inline bool ShowsWindow(const Frame& frame, int top, int left, int height, int width,
                        std::string_view title = {}) {
  return frame.CellAt(top, left).character == 0xDA &&
         frame.CellAt(top, left + width).character == 0xBF &&
         frame.CellAt(top + height, left).character == 0xC0 &&
         frame.CellAt(top + height, left + width).character == 0xD9 &&
         frame.Text(top, left + 1, int(title.size())) == title;
}

// A CNAMES.@@@: a two-byte header and one 548-byte record per conference,
// the name at offset 0 (16 bytes) and the base path at offset 27 (64 bytes).
struct Conference {
  std::string name;
  std::string basePath;
};

inline std::string CnamesBytes(const std::vector<Conference>& conferences) {
  std::string bytes(2, '\0');
  for (const Conference& c : conferences) {
    std::string record(548, '\0');
    record.replace(0, std::min<std::size_t>(c.name.size(), 16), c.name.substr(0, 16));
    record.replace(27, std::min<std::size_t>(c.basePath.size(), 64), c.basePath.substr(0, 64));
    bytes += record;
  }
  return bytes;
}

inline void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace screen_testing
