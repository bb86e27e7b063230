/*
 * Defines the fields of an input form and runs it until a key ends it. The Define functions fill
 * slots of a Form and keep references to the caller's variables; RunForm then paints the fields
 * and lets one editor at a time work on values held in the form. An editor returns the key that
 * ended it, and that key picks the next field or ends the form. At the end the values go back to
 * the caller's variables, which must therefore live until RunForm returns. Running out of memory
 * while defining or running a form becomes a FatalError.
 */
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
  // Up and Down are not listed because a choice field uses them to step through its options; the
  // text editor tests for them itself.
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
    // The same attribute is passed for the hot letter, so an '@' in an option does not make a
    // letter stand out.
    PutHotLabel(ui, (marked ? " (*) " : " ( ) ") + field.options[std::size_t(k - 1)], field.column,
                field.row + k - 1, marked ? chosen : normal, marked ? chosen : normal);
  }
}

void ShowCheck(Ui& ui, const FormField& field, int value, std::uint8_t normal, std::uint8_t hot) {
  std::string text = " < > " + field.label;
  if (value == 1) text[2] = 'X';
  PutHotLabel(ui, text, field.column, field.row, normal, hot);
}

// The part of a text field's value its columns show, from `first` (0 for
// the start); a value no wider than the field is shown whole.
void ShowTextValue(platform::Screen& screen, std::string_view value, int column, int row, int width,
                   std::size_t first = 0) {
  screen.MoveCursor(column, row);
  // substr throws when it starts past the end, hence the min.
  screen.Print(width > 0 ? value.substr(std::min(first, value.size()), std::size_t(width)) : value);
}

// One text field while its editor runs: a working copy of the value, the
// cursor as a 1-based position in it (the masks count so), and, for a value
// wider than the field's columns, the first character shown, moved so that
// the cursor stays in sight. Nothing of the value is lost for not fitting.
class TextFieldEditor {
 public:
  // Members are initialised in the order of their declaration, so copy_ must stay declared before
  // w_, and w_ before shown_. A value of 30 characters in a field of width 10 gives shown_ 10;
  // width 0 gives 30.
  TextFieldEditor(Ui& ui, std::string& value, const FormField& field, bool& insertMode)
      : ui_(ui), value_(value), field_(field), insertMode_(insertMode), copy_(value),
        w_(int(copy_.size())), shown_(field.width > 0 && field.width < w_ ? field.width : w_) {}

  // Edits until a key that ends the field, and returns it. ESC leaves the
  // value as it was; any other key keeps the edits.
  int Run(const std::vector<int>& hotKeys);

 private:
  void Show();
  // Cursor keys; false for any other key.
  bool Move(int key);
  // Keys that delete or restore; false for any other key.
  bool Change(int key);
  // A printable character, if the mask takes it at the cursor.
  void Type(char c);
  // The blank added at the end keeps the copy at w_ characters: deleting at 2 turns "ABCD" into
  // "ACD ". The other edits keep that length too, and the write back to the caller's array relies
  // on it.
  void Delete(int at) {
    copy_.erase(std::size_t(at - 1), 1);
    copy_.push_back(' ');
  }

  Ui& ui_;
  std::string& value_;
  const FormField& field_;
  bool& insertMode_;
  std::string copy_;
  const int w_;                 // characters of the value
  const int shown_;             // columns that show them
  int position_ = 1;
  std::size_t first_ = 0;       // first character shown
  bool freshField_ = true;      // no cursor key yet: a numeric field is replaced by typing
};

// Scrolls no further than needed. With 10 columns, position 13 sets first_ to 3 and puts the
// cursor in the last column; going back to position 3 then sets first_ to 2.
void TextFieldEditor::Show() {
  if (position_ - 1 < int(first_)) first_ = std::size_t(position_ - 1);
  if (position_ - 1 >= int(first_) + shown_) first_ = std::size_t(position_ - shown_);
  ShowTextValue(ui_.screen, copy_, field_.column, field_.row, shown_, first_);
  ui_.screen.MoveCursor(field_.column + position_ - 1 - int(first_), field_.row);
}

// Home and End clear freshField_ even if the cursor stays put, which lets the user keep a number
// and edit it. The other keys clear it only when the cursor really moves, so Left at position 1
// does not.
bool TextFieldEditor::Move(int key) {
  const int before = position_;
  switch (key) {
    case key::kHome:
      position_ = 1;
      freshField_ = false;
      return true;
    case key::kLeft:
      if (position_ > 1) --position_;
      break;
    case key::kRight:
      if (position_ < w_) ++position_;
      break;
    case key::kEnd: {
      const std::size_t last = copy_.find_last_not_of(' ');
      // last counts from 0 and position_ from 1, so adding 2 lands just after the text: "AB   "
      // gives 3. A full value stops at w_, a blank one gives 1.
      position_ = last == std::string::npos ? 1 : std::min(int(last) + 2, w_);
      freshField_ = false;
      return true;
    }
    case key::kCtrlLeft:
      if (position_ > 1) {
        // Skips blanks to the left, then goes to the start of the word found: in "AB CD" position
        // 4 leads to 1.
        int q = position_ - 1;
        while (q > 1 && copy_[std::size_t(q - 1)] == ' ') --q;
        while (q > 1 && copy_[std::size_t(q - 2)] != ' ') --q;
        position_ = q;
      }
      break;
    case key::kCtrlRight:
      if (position_ <= w_) {
        // Leaves the word, then the blanks after it: in "AB CD" position 1 leads to 4. Without a
        // further word q runs to w_ + 1 and is cut back to w_.
        int q = position_;
        while (q <= w_ && copy_[std::size_t(q - 1)] != ' ') ++q;
        while (q <= w_ && copy_[std::size_t(q - 1)] == ' ') ++q;
        position_ = std::min(q, w_);
      }
      break;
    default:
      return false;
  }
  if (position_ != before) freshField_ = false;
  return true;
}

// Returns true even when there is nothing to delete, so the key counts as used. Ctrl-U can go back
// to value_ because Run changes that only at its end; the cursor stays where it is.
bool TextFieldEditor::Change(int key) {
  switch (key) {
    case key::kBackspace:
      if (position_ > 1) Delete(--position_);
      return true;
    case key::kDel:
      if (position_ <= w_) Delete(position_);
      return true;
    case key::kCtrlU:
      copy_ = value_;
      return true;
    case key::kCtrlY:
      copy_.assign(std::size_t(w_), ' ');
      position_ = 1;
      return true;
    default:
      return false;
  }
}

void TextFieldEditor::Type(char c) {
  const std::string& mask = field_.mask;
  // Positions beyond the mask count as 'X', which has no test below and so takes any printable
  // character.
  const char m = position_ <= int(mask.size()) ? mask[std::size_t(position_ - 1)] : 'X';
  if (m == 'N' || m == '9') {
    if (c < '0' || c > '9') return;
  } else if (m == '!') {
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  } else if (m == 'Q') {
    if (c != 'D' && c != 'd' && c != 'N' && c != 'n') return;
  }
  // The first digit typed at the start of an untouched 'N' field replaces the whole number: 7
  // typed over "125" gives "7  ", not "725".
  if (m == 'N' && position_ == 1 && freshField_) {
    freshField_ = false;
    copy_.assign(std::size_t(w_), ' ');
  }
  // Overtyping stops at the last character, which further typing replaces. Inserting X at 2 turns
  // "AB  " into "AXB ", and may leave the cursor at w_ + 1; hence the tests of position_ against
  // w_ here and in Change.
  if (!insertMode_) {
    if (position_ <= w_) {
      copy_[std::size_t(position_ - 1)] = c;
      if (position_ < w_) ++position_;
    }
  } else if (position_ <= w_ && copy_.back() == ' ') {
    // Only a blank at the end makes room: nothing is pushed out.
    copy_.insert(std::size_t(position_ - 1), 1, c);
    copy_.pop_back();
    ++position_;
  }
}

// Cursor and editing keys are tried first, so a hot key equal to one of them does not leave the
// field. Call it once per object, since copy_ is moved out at the end.
int TextFieldEditor::Run(const std::vector<int>& hotKeys) {
  platform::Screen& screen = ui_.screen;
  const platform::CursorShape shape = GetCursorShape(ui_);
  SetCursorShape(ui_, insertMode_ ? kCursorHalfBlock : kCursorNormal);
  Show();
  int key = 0;
  for (bool ends = false; !ends;) {
    key = ReadKey(ui_);
    if (Move(key) || Change(key)) {
      // the copy or the cursor changed
    } else if (key == key::kF1) {
      if (field_.help) {
        // Show prints in the current attribute, so one changed by the help would spoil the field's
        // colour.
        const std::uint8_t attribute = screen.Attribute();
        field_.help();
        screen.SetAttribute(attribute);
      }
    } else if (key == key::kIns) {
      insertMode_ = !insertMode_;
      SetCursorShape(ui_, insertMode_ ? kCursorHalfBlock : kCursorNormal);
    } else if (key == key::kF2) {
      ends = field_.pickKey;
    } else if (key == key::kUp || key == key::kDown || MovesOn(key)) {
      ends = true;
    } else if (key < 32 || key > 126) {
      // Hot keys work only outside 32 to 126, because characters in that range are typed into the
      // field.
      ends = Contains(hotKeys, key);
    } else {
      Type(char(key));
    }
    if (!ends) Show();
  }

  if (key == key::kEscape) {
    ShowTextValue(screen, value_, field_.column, field_.row, shown_);
  } else {
    value_ = std::move(copy_);
  }
  RestoreCursorShape(ui_, shape);
  return key;
}

// Needs at least one option and a current value from 1 to n, which DefineChoiceField provides.
int EditChoiceField(Ui& ui, FormField& field, const std::vector<int>& hotKeys) {
  platform::Screen& screen = ui.screen;
  const platform::CursorShape shape = GetCursorShape(ui);
  const int n = int(field.options.size());
  const int start = field.current;
  int c = start;
  int before = c;
  int key = 0;
  for (;;) {
    // The old option is drawn unmarked first and the new one marked after it. On the first pass,
    // or after a key that changes nothing, both are the same option and the mark must win.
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
  // After Escape the old choice stays in the field, and the caller's repaint shows it again.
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
      // Any key not handled above ends the editor, so it needs no list of hot keys. The form's
      // loop sorts the key out, and one it does not know brings this field back with its new state
      // kept.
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
  // The reset also empties the options, to which DefineChoiceField appends.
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
      ShowTextValue(screen, field.workingCopy, field.column, field.row, field.width);
    } else if (field.kind == kChoiceField) {
      ShowChoices(ui, field, palette.choiceIdle, palette.choiceIdleSelected);
    } else if (field.kind == kCheckField) {
      // DefineCheckField takes the caller's number as it is, so anything but 0 and 1 becomes
      // unchecked here, and 0 is what the caller gets back unless the user checks it.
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
        // The text editor prints in the current attribute, so it must be set before the editor
        // runs and changed back before the idle repaint, which shows the value from its start.
        screen.SetAttribute(palette.fieldEditing);
        key = TextFieldEditor(ui, field.workingCopy, field, insertMode).Run(hotKeys);
        screen.SetAttribute(palette.fieldIdle);
        ShowTextValue(screen, field.workingCopy, field.column, field.row, field.width);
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
        // No key is read for such a slot, so without an ending key the loop would spin on it.
        key = key::kEscape;
        break;
    }
    // Stored before the key moves i, so it names the field in which the last key was pressed.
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
        // Enter does not wrap round as Tab does: on the last field it finishes the form.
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
        // The first field with this hot key wins; an unknown key leaves i alone and the same field
        // is edited again.
        for (int j = 0; j < n; ++j) {
          if (form.fields[std::size_t(j)].hotKey == key) {
            i = j;
            break;
          }
        }
        break;
    }
  }

  // Values are written back whichever key ended the form, Escape included. Escape drops only the
  // edits made during that visit to its field; changes in other fields still reach the caller, who
  // has to look at the returned key.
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

// No fields or no memory both give an empty optional, not a FatalError.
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

// An index outside the form is ignored. Only the span is kept: the text is read each time the form
// runs, and the span's length sets how many characters can be edited.
void DefineTextField(Form& form, int i, int column, int row, std::span<char> value,
                     std::string_view mask, int hotKey, std::function<void()> help, int width) {
  FormField* field = FieldAt(form, i);
  if (field == nullptr) return;
  try {
    Clear(*field);
    field->kind = kTextField;
    field->column = column;
    field->row = row;
    field->textValue = value;
    field->width = width;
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
    // "One;Two" gives two options. An empty string still gives one, so the list is not empty.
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
  // A value out of range is corrected in the caller's variable at once, since the editor uses it
  // as an index.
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

// May be called before or after the field is defined, since Clear keeps the flag.
void EnablePickKey(Form& form, int i) {
  if (FormField* field = FieldAt(form, i)) field->pickKey = true;
}

// Runs the first n fields, at most as many as the form has. With none it returns Escape and leaves
// the screen alone. The caller owns insertMode, so the user's last setting carries over from field
// to field and to the next form.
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
