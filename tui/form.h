// The Get system: a form of text fields with picture masks, choice lists and
// check boxes inside the current window. RunForm edits working copies and
// writes every field back into the caller's variables when the form ends,
// whichever key ended it, and returns that key.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tui/ui.h"

namespace tui {

inline constexpr int kUndefinedField = 0;
inline constexpr int kTextField = 1;
inline constexpr int kChoiceField = 2;
inline constexpr int kCheckField = 3;

struct FormField {
  int kind = kUndefinedField;
  bool pickKey = false;          // F2 ends the form while this field is current
  int column = 0;                // position in the current window
  int row = 0;
  int hotKey = 0;                // an Alt letter; 0 = none
  std::function<void()> help;    // called on F1; may be empty

  // Text field: the caller's blank-padded text, whose length is the most it
  // holds, shown in `width` columns (0: as many as it holds); a longer text
  // scrolls sideways under the cursor.
  std::span<char> textValue;
  int width = 0;
  std::string mask;
  std::string workingCopy;

  // Choice list (1..n) and check box (1 = on): the caller's value.
  std::int16_t* intValue = nullptr;
  std::int16_t current = 0;
  std::vector<std::string> options;   // choice list
  std::string label;                  // check box; '@' marks the hot letter
};

struct Form {
  std::vector<FormField> fields;
  int lastField = 0;             // see LastFormField
};

// None for n <= 0 or when memory is short.
std::optional<Form> AllocateForm(int n);
void FreeForm(std::optional<Form>& form);

// Field definitions; an index outside the form is ignored.
void DefineTextField(Form& form, int i, int column, int row, std::span<char> value,
                     std::string_view mask, int hotKey, std::function<void()> help, int width = 0);
// Sets *value to 1 at once when it is not the number of an option.
void DefineChoiceField(Form& form, int i, int column, int row, std::int16_t* value,
                       std::string_view options, int hotKey, std::function<void()> help);
void DefineCheckField(Form& form, int i, int column, int row, std::int16_t* value,
                      std::string_view label, int hotKey, std::function<void()> help);
void EnablePickKey(Form& form, int i);

// Runs the first n fields from startField; insertMode is the one flag all
// text fields share. Returns the key that ended the form: ESC, PgUp, PgDn,
// ENTER in the last field, or F2 in a field with the pick key.
int RunForm(Ui& ui, Form& form, int n, bool& insertMode, int startField);

// The index of the field whose editor returned last; the start field when
// the caller runs the form again.
int LastFormField(const Form& form);

}  // namespace tui
