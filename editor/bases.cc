// Directory and message base checks while MARLOCK.NEW is written. Paths are
// the configured ones, with "\" as separator; the platform layer maps them to
// native paths and resolves their case.
#include "editor/bases.h"

#include <string>

#include "platform/bytes.h"
#include "platform/files.h"
#include "tui/message_box.h"

namespace editor {
namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

bool WriteImage(const std::string& path, const std::vector<std::uint8_t>& image) {
  platform::File file = platform::File::Open(path, "wb");
  if (!file) return false;
  const bool written = file.Write(image.data(), image.size()) == image.size() && file.Flush();
  file.Close();
  return written;
}

}  // namespace

void PrepareBaseImages(Editor& editor, tui::Ui& ui) {
  editor.baseCreationEnabled = false;
  try {
    // The header record of an empty base: highMessage, lowMessage and
    // activeMessages are MBF zero (four zero bytes each), the rest blanks.
    std::vector<std::uint8_t> header(kBaseHeaderSize, ' ');
    platform::PutLe32(&header[0], 0);   // highMessage
    platform::PutLe32(&header[4], 0);   // lowMessage
    platform::PutLe32(&header[8], 0);   // activeMessages
    // Every index entry 0: no message.
    std::vector<std::uint8_t> index(kBaseIndexSize);
    for (std::size_t k = 0; k + 4 <= index.size(); k += 4) platform::PutLe32(&index[k], 0);
    editor.baseHeaderImage = std::move(header);
    editor.baseIndexImage = std::move(index);
  } catch (const std::bad_alloc&) {
    editor.baseHeaderImage.clear();
    editor.baseIndexImage.clear();
    tui::MessageBox(ui, "Not enough memory for msg base creating!");
    return;
  }
  editor.baseCreationEnabled = true;
}

bool MakeDirectoryPath(std::string_view path) {
  if (path.empty()) return false;
  if (platform::MakeDirectory(path)) return true;
  // Create the missing parents from the top down; a drive ("C:\") and the
  // root are never created.
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  for (std::size_t i = drive ? 3 : 1; i < path.size(); ++i) {
    if (!IsSeparator(path[i])) continue;
    const std::string_view parent = path.substr(0, i);
    if (!platform::FileExists(parent) && !platform::MakeDirectory(parent)) return false;
  }
  return platform::MakeDirectory(path);
}

void CheckDirectory(Editor& editor, tui::Ui& ui, std::string_view value) {
  if (editor.stopDirectoryChecks || value.empty() || value.back() == ':' ||
      platform::FileExists(value)) {
    return;
  }
  const std::string name(value);
  const int answer =
      tui::MessageBox(ui, "Directory " + name + " doesn't exist!;Create it now?", "Yes;No;Stop checking");
  if (answer == 3) {
    editor.stopDirectoryChecks = true;
  } else if (answer == 1 && !MakeDirectoryPath(value)) {
    tui::MessageBox(ui, "Unable to create " + name + "!");
  }
}

void CheckMessageBase(Editor& editor, tui::Ui& ui, std::string_view path, std::string_view msgsName) {
  if (editor.stopBaseChecks) return;
  std::string directory(path);
  FirstWord(directory);
  const std::string file = directory + "\\" + (msgsName.empty() ? std::string("msgs") : std::string(msgsName));
  if (platform::FileExists(file)) return;
  const int answer =
      tui::MessageBox(ui, "Msg base " + file + ";does not exist!;Create it now?", "Yes;No;Stop checking");
  if (answer == 3) editor.stopBaseChecks = true;
  if (answer != 1) return;
  if (!platform::FileExists(directory) && !MakeDirectoryPath(directory)) {
    tui::MessageBox(ui, "Cannot create " + directory + "!");
    return;
  }
  if (!editor.baseCreationEnabled) return;
  if (!WriteImage(file, editor.baseHeaderImage)) {
    tui::MessageBox(ui, "Cannot create msg base " + file + "!");
    return;
  }
  const std::string index = file + ".ndx";
  if (!WriteImage(index, editor.baseIndexImage)) {
    tui::MessageBox(ui, "Cannot create msg base index " + index + "!");
  }
}

}  // namespace editor
