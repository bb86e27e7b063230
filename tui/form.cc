#include "tui/form.h"

#include <algorithm>
#include <new>
#include <utility>

namespace tui {
namespace {

constexpr const char* kGetMemoryMessage = "\nNapaka pri alociranju spomina v Get sistemu!\n";

bool Contains(const std::vector<int>& keys, int key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// The keys after which every field editor hands control back to RunForm.
bool MovesOn(int key) {
  switch (key) {
    case key::kTab: case key::kEnter: case key::kEscape: case key::kShiftTab:
    case key::kPgUp: case key::kPgDn: case key::kCtrlPgDn: case key::kCtrlPgUp:
      return true;
    default:
      return false;
  }
}

void ShowChoices(Ui& ui, const FormField& field, std::uint8_t normal, std::uint8_t chosen) {
  for (int k = 1; k <= int(field.options.size()); ++k) {
    const bool marked = k == field.current;
    PutHotLabel(ui, (marked ? " (*) " : " ( ) ") + field.options[std::size_t(k - 1)], field.column,
                field.row + k - 1, marked ? chosen : normal, marked ? chosen : normal);
  }
}

void ShowCheck(Ui& ui, const FormField& field, int value, std::uint8_t normal, std::uint8_t hot) {
  std::string text = " < > " + field.label;
  if (value == 1) text[2] = 'X';
  PutHotLabel(ui, text, field.column, field.row, normal, hot);
}

void DeleteAt(std::string& text, int position) {
  text.erase(std::size_t(position - 1), 1);
  text.push_back(' ');
}

int EditTextField(Ui& ui, std::string& value, int column, int row, std::string_view mask,
                  bool& insertMode, const std::vector<int>& hotKeys,
                  const std::function<void()>& help, bool pickKey) {
  platform::Screen& screen = ui.screen;
  const platform::CursorShape shape = GetCursorShape(ui);
  std::string copy = value;
  const int w = int(copy.size());
  int position = 1;
  bool freshField = true;
  SetCursorShape(ui, insertMode ? kCursorHalfBlock : kCursorNormal);
  const auto show = [&] {
    screen.MoveCursor(column, row);
    screen.Print(copy);
    screen.MoveCursor(column + position - 1, row);
  };
  show();

  int key = 0;
  for (;;) {
    key = ReadKey(ui);
    bool ends = false;
    switch (key) {
      case key::kBackspace:
        if (position > 1) DeleteAt(copy, --position);
        break;
      case key::kDel:
        if (position <= w) DeleteAt(copy, position);
        break;
      case key::kCtrlU:
        copy = value;
        break;
      case key::kCtrlY:
        copy.assign(std::size_t(w), ' ');
        position = 1;
        break;
      case key::kF1:
        if (help) {
          const std::uint8_t attribute = screen.Attribute();
          help();
          screen.SetAttribute(attribute);
        }
        break;
      case key::kF2:
        ends = pickKey;
        break;
      case key::kUp:
      case key::kDown:
        ends = true;
        break;
      case key::kHome:
        position = 1;
        freshField = false;
        break;
      case key::kLeft:
        if (position > 1) {
          --position;
          freshField = false;
        }
        break;
      case key::kRight:
        if (position < w) {
          ++position;
          freshField = false;
        }
        break;
      case key::kEnd: {
        const std::size_t last = copy.find_last_not_of(' ');
        position = last == std::string::npos ? 1 : std::min(int(last) + 2, w);
        freshField = false;
        break;
      }
      case key::kIns:
        insertMode = !insertMode;
        SetCursorShape(ui, insertMode ? kCursorHalfBlock : kCursorNormal);
        break;
      case key::kCtrlLeft:
        if (position > 1) {
          int q = position - 1;
          while (q > 1 && copy[std::size_t(q - 1)] == ' ') --q;
          while (q > 1 && copy[std::size_t(q - 2)] != ' ') --q;
          if (q != position) freshField = false;
          position = q;
        }
        break;
      case key::kCtrlRight:
        if (position <= w) {
          int q = position;
          while (q <= w && copy[std::size_t(q - 1)] != ' ') ++q;
          while (q <= w && copy[std::size_t(q - 1)] == ' ') ++q;
          q = std::min(q, w);
          if (q != position) freshField = false;
          position = q;
        }
        break;
      default:
        if (MovesOn(key)) {
          ends = true;
        } else if (key < 32 || key > 126) {
          ends = Contains(hotKeys, key);
        } else {
          // A typed character, if the mask takes it.
          const char m = position <= int(mask.size()) ? mask[std::size_t(position - 1)] : 'X';
          char c = char(key);
          bool accepted = true;
          if (m == 'N' || m == '9') {
            accepted = c >= '0' && c <= '9';
          } else if (m == '!') {
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
          } else if (m == 'Q') {
            accepted = c == 'D' || c == 'd' || c == 'N' || c == 'n';
          }
          if (!accepted) break;
          if (m == 'N' && position == 1 && freshField) {
            freshField = false;
            copy.assign(std::size_t(w), ' ');
          }
          if (!insertMode) {
            if (position <= w) {
              copy[std::size_t(position - 1)] = c;
              if (position < w) ++position;
            }
          } else if (position <= w && copy.back() == ' ') {
            copy.insert(std::size_t(position - 1), 1, c);
            copy.pop_back();
            ++position;
          }
        }
        break;
    }
    if (ends) break;
    show();
  }

  if (key == key::kEscape) {
    screen.MoveCursor(column, row);
    screen.Print(value);
  } else {
    value = std::move(copy);
  }
  RestoreCursorShape(ui, shape);
  return key;
}

int EditChoiceField(Ui& ui, FormField& field, const std::vector<int>& hotKeys) {
  platform::Screen& screen = ui.screen;
  const platform::CursorShape shape = GetCursorShape(ui);
  const int n = int(field.options.size());
  const int start = field.current;
  int c = start;
  int before = c;
  int key = 0;
  for (;;) {
    PutHotLabel(ui, " ( ) " + field.options[std::size_t(before - 1)], field.column,
                field.row + before - 1, ui.palette.choiceActive, ui.palette.choiceActive);
    PutHotLabel(ui, " (*) " + field.options[std::size_t(c - 1)], field.column, field.row + c - 1,
                ui.palette.choiceActiveSelected, ui.palette.choiceActiveSelected);
    screen.MoveCursor(field.column + 2, field.row + c - 1);
    SetCursorShape(ui, kCursorNormal);
    key = ReadKey(ui);
    SetCursorShape(ui, kCursorHidden);
    before = c;
    if (key == key::kCtrlU) {
      c = start;
    } else if (key == key::kF1) {
      if (field.help) field.help();
    } else if (key == key::kUp || key == key::kLeft) {
      c = c == 1 ? n : c - 1;
    } else if (key == key::kRight || key == key::kDown) {
      c = c == n ? 1 : c + 1;
    } else if (MovesOn(key) || (key == key::kF2 && field.pickKey) || Contains(hotKeys, key)) {
      break;
    }
  }
  if (key != key::kEscape) field.current = std::int16_t(c);
  RestoreCursorShape(ui, shape);
  return key;
}

int EditCheckField(Ui& ui, FormField& field) {
  const platform::CursorShape shape = GetCursorShape(ui);
  SetCursorShape(ui, kCursorNormal);
  int v = field.current;
  int key = 0;
  for (;;) {
    ShowCheck(ui, field, v, ui.palette.checkActive, ui.palette.checkActiveHot);
    ui.screen.MoveCursor(field.column + 2, field.row);
    key = ReadKey(ui);
    if (key == key::kSpace) {
      v = v == 1 ? 0 : 1;
    } else if (key == key::kCtrlU) {
      v = field.current;
    } else if (key == key::kF1) {
      if (field.help) field.help();
    } else if (key == key::kF2 && !field.pickKey) {
      // no pick list here
    } else {
      break;
    }
  }
  if (key != key::kEscape) field.current = std::int16_t(v);
  ShowCheck(ui, field, field.current, ui.palette.checkIdle, ui.palette.checkIdleHot);
  RestoreCursorShape(ui, shape);
  return key;
}

// A field defined again keeps its pick key, which EnablePickKey gave it.
void Clear(FormField& field) {
  const bool pickKey = field.pickKey;
  field = FormField{};
  field.pickKey = pickKey;
}

FormField* FieldAt(Form& form, int i) {
  if (i < 0 || i >= int(form.fields.size())) return nullptr;
  return &form.fields[std::size_t(i)];
}

int Run(Ui& ui, Form& form, int n, bool& insertMode, int startField) {
  platform::Screen& screen = ui.screen;
  const Palette& palette = ui.palette;
  const std::uint8_t attribute = screen.Attribute();
  std::vector<int> hotKeys;
  for (int i = 0; i < n; ++i) {
    if (form.fields[std::size_t(i)].hotKey != 0) hotKeys.push_back(form.fields[std::size_t(i)].hotKey);
  }

  for (int i = 0; i < n; ++i) {
    FormField& field = form.fields[std::size_t(i)];
    if (field.kind == kTextField) {
      field.workingCopy.assign(field.textValue.begin(), field.textValue.end());
      screen.SetAttribute(palette.fieldIdle);
      screen.MoveCursor(field.column, field.row);
      screen.Print(field.workingCopy);
    } else if (field.kind == kChoiceField) {
      ShowChoices(ui, field, palette.choiceIdle, palette.choiceIdleSelected);
    } else if (field.kind == kCheckField) {
      if (field.current != 0 && field.current != 1) field.current = 0;
      ShowCheck(ui, field, field.current, palette.checkIdle, palette.checkIdleHot);
    }
  }

  int i = (startField >= 0 && startField < n) ? startField : 0;
  int key = 0;
  for (bool ended = false; !ended;) {
    FormField& field = form.fields[std::size_t(i)];
    switch (field.kind) {
      case kTextField:
        screen.SetAttribute(palette.fieldEditing);
        key = EditTextField(ui, field.workingCopy, field.column, field.row, field.mask, insertMode,
                            hotKeys, field.help, field.pickKey);
        screen.SetAttribute(palette.fieldIdle);
        screen.MoveCursor(field.column, field.row);
        screen.Print(field.workingCopy);
        break;
      case kChoiceField:
        ShowChoices(ui, field, palette.choiceActive, palette.choiceActiveSelected);
        key = EditChoiceField(ui, field, hotKeys);
        ShowChoices(ui, field, palette.choiceIdle, palette.choiceIdleSelected);
        break;
      case kCheckField:
        key = EditCheckField(ui, field);
        break;
      default:
        key = key::kEscape;
        break;
    }
    form.lastField = i;

    switch (key) {
      case key::kTab:
      case key::kDown:
        i = i == n - 1 ? 0 : i + 1;
        break;
      case key::kCtrlPgUp:
        i = 0;
        break;
      case key::kEnter:
        if (i == n - 1) {
          ended = true;
        } else {
          ++i;
        }
        break;
      case key::kShiftTab:
      case key::kUp:
        i = i == 0 ? n - 1 : i - 1;
        break;
      case key::kCtrlPgDn:
        i = n - 1;
        break;
      case key::kF2:
        ended = field.pickKey;
        break;
      case key::kEscape:
      case key::kPgUp:
      case key::kPgDn:
        ended = true;
        break;
      default:
        for (int j = 0; j < n; ++j) {
          if (form.fields[std::size_t(j)].hotKey == key) {
            i = j;
            break;
          }
        }
        break;
    }
  }

  for (int j = 0; j < n; ++j) {
    FormField& field = form.fields[std::size_t(j)];
    if (field.kind == kTextField) {
      std::copy(field.workingCopy.begin(), field.workingCopy.end(), field.textValue.begin());
    } else if (field.kind == kChoiceField || field.kind == kCheckField) {
      *field.intValue = field.current;
    }
  }
  screen.SetAttribute(attribute);
  return key;
}

}  // namespace

std::optional<Form> AllocateForm(int n) {
  if (n <= 0) return std::nullopt;
  try {
    Form form;
    form.fields.resize(std::size_t(n));
    return form;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

void FreeForm(std::optional<Form>& form) { form.reset(); }

void DefineTextField(Form& form, int i, int column, int row, std::span<char> value,
                     std::string_view mask, int hotKey, std::function<void()> help) {
  FormField* field = FieldAt(form, i);
  if (field == nullptr) return;
  try {
    Clear(*field);
    field->kind = kTextField;
    field->column = column;
    field->row = row;
    field->textValue = value;
    field->mask = mask;
    field->hotKey = hotKey;
    field->help = std::move(help);
  } catch (const std::bad_alloc&) {
    throw FatalError(kGetMemoryMessage);
  }
}

void DefineChoiceField(Form& form, int i, int column, int row, std::int16_t* value,
                       std::string_view options, int hotKey, std::function<void()> help) {
  FormField* field = FieldAt(form, i);
  if (field == nullptr || value == nullptr) return;
  try {
    Clear(*field);
    for (;;) {
      const std::size_t semicolon = options.find(';');
      field->options.emplace_back(options.substr(0, semicolon));
      if (semicolon == std::string_view::npos) break;
      options.remove_prefix(semicolon + 1);
    }
    field->kind = kChoiceField;
    field->column = column;
    field->row = row;
    field->intValue = value;
    field->hotKey = hotKey;
    field->help = std::move(help);
  } catch (const std::bad_alloc&) {
    throw FatalError(kGetMemoryMessage);
  }
  if (*value < 1 || *value > std::int16_t(field->options.size())) *value = 1;
  field->current = *value;
}

void DefineCheckField(Form& form, int i, int column, int row, std::int16_t* value,
                      std::string_view label, int hotKey, std::function<void()> help) {
  FormField* field = FieldAt(form, i);
  if (field == nullptr || value == nullptr) return;
  try {
    Clear(*field);
    field->kind = kCheckField;
    field->column = column;
    field->row = row;
    field->intValue = value;
    field->current = *value;
    field->label = label;
    field->hotKey = hotKey;
    field->help = std::move(help);
  } catch (const std::bad_alloc&) {
    throw FatalError(kGetMemoryMessage);
  }
}

void EnablePickKey(Form& form, int i) {
  if (FormField* field = FieldAt(form, i)) field->pickKey = true;
}

int RunForm(Ui& ui, Form& form, int n, bool& insertMode, int startField) {
  n = std::min(n, int(form.fields.size()));
  if (n <= 0) return key::kEscape;
  try {
    return Run(ui, form, n, insertMode, startField);
  } catch (const std::bad_alloc&) {
    throw FatalError(kGetMemoryMessage);
  }
}

int LastFormField(const Form& form) { return form.lastField; }

}  // namespace tui
