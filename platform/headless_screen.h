// A screen without a terminal, for tests: keys come from a script, and the
// cells, the cursor and its shape can be read as they stood whenever a key
// was read.
#pragma once

#include <cstddef>
#include <deque>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen.h"

namespace platform {

// ReadKey after the last scripted key: the test did not give enough keys.
class KeyScriptExhausted : public std::runtime_error {
 public:
  KeyScriptExhausted() : std::runtime_error("key script exhausted") {}
};

class HeadlessScreen : public Screen {
 public:
  explicit HeadlessScreen(bool monochrome = false) : monochrome_(monochrome) {}

  // The screen as it stood when a key was read.
  struct Frame {
    std::vector<Cell> cells;       // row by row
    int cursorRow = 1;             // on the screen
    int cursorColumn = 1;
    CursorShape shape;
    Cell CellAt(int row, int column) const;
    std::string Text(int row, int column, int length) const;
  };

  void QueueKeys(std::initializer_list<int> keys);
  void QueueKey(int key) { keys_.push_back(key); }
  // Every character of text as one key.
  void QueueText(std::string_view text);
  std::size_t PendingKeys() const { return keys_.size(); }

  int ReadKey() override;
  bool IsMonochrome() const override { return monochrome_; }
  void Refresh() override {}

  // Frames()[i] is the screen at the i-th ReadKey.
  const std::vector<Frame>& Frames() const { return frames_; }
  int Bells() const { return bells_; }

 protected:
  void Bell() override { ++bells_; }

 private:
  bool monochrome_;
  std::deque<int> keys_;
  std::vector<Frame> frames_;
  int bells_ = 0;
};

}  // namespace platform
