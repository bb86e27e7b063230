// The attribute of every colour role of the user interface, with the colour
// set and the monochrome set; the editor picks one at start-up.
#pragma once

#include <cstdint>

namespace tui {

// Gives the parts of the user interface an attribute byte by role, so that drawing code names a
// role and not a colour. A Ui holds its own copy of a set. Roles that mark a state by attribute
// alone must differ: MessageBox shows the current button only through messageButton against
// messageBox, 0x1F against 0x4F in colour and 0x0F against 0x70 in monochrome.
struct Palette {
  std::uint8_t helpWindow;
  std::uint8_t messageBox;
  std::uint8_t messageButton;
  std::uint8_t menuWindow;
  std::uint8_t menuItem;
  std::uint8_t menuHot;
  std::uint8_t menuSelected;
  std::uint8_t menuSelectedHot;
  std::uint8_t formWindow;
  std::uint8_t label;
  std::uint8_t labelHot;
  std::uint8_t listWindow;
  std::uint8_t listItem;
  std::uint8_t listSelected;
  std::uint8_t fieldEditing;
  std::uint8_t fieldIdle;
  std::uint8_t choiceIdle;
  std::uint8_t choiceIdleSelected;
  std::uint8_t choiceActive;
  std::uint8_t choiceActiveSelected;
  std::uint8_t checkActive;
  std::uint8_t checkActiveHot;
  std::uint8_t checkIdle;
  std::uint8_t checkIdleHot;
};

// Designated initialisers must follow the member order of Palette, and a role left out would
// silently become 0x00.
inline constexpr Palette kColourPalette = {
    .helpWindow = 0x5F,
    .messageBox = 0x4F,
    .messageButton = 0x1F,
    .menuWindow = 0x17,
    .menuItem = 0x1F,
    .menuHot = 0x1E,
    .menuSelected = 0x71,
    .menuSelectedHot = 0x71,
    .formWindow = 0x7F,
    .label = 0x70,
    .labelHot = 0x7E,
    .listWindow = 0x7F,
    .listItem = 0x30,
    .listSelected = 0x1F,
    .fieldEditing = 0x1F,
    .fieldIdle = 0x30,
    .choiceIdle = 0x30,
    .choiceIdleSelected = 0x3E,
    .choiceActive = 0x1F,
    .choiceActiveSelected = 0x1F,
    .checkActive = 0x1F,
    .checkActiveHot = 0x1E,
    .checkIdle = 0x30,
    .checkIdleHot = 0x3E,
};

// Three values serve all roles, so some differences vanish: checkActive and checkActiveHot are
// both 0x70, and an active check box does not set off its hot letter.
inline constexpr Palette kMonochromePalette = {
    .helpWindow = 0x70,
    .messageBox = 0x70,
    .messageButton = 0x0F,
    .menuWindow = 0x07,
    .menuItem = 0x07,
    .menuHot = 0x0F,
    .menuSelected = 0x70,
    .menuSelectedHot = 0x70,
    .formWindow = 0x07,
    .label = 0x07,
    .labelHot = 0x0F,
    .listWindow = 0x70,
    .listItem = 0x70,
    .listSelected = 0x0F,
    .fieldEditing = 0x70,
    .fieldIdle = 0x0F,
    .choiceIdle = 0x07,
    .choiceIdleSelected = 0x0F,
    .choiceActive = 0x70,
    .choiceActiveSelected = 0x70,
    .checkActive = 0x70,
    .checkActiveHot = 0x70,
    .checkIdle = 0x07,
    .checkIdleHot = 0x0F,
};

}  // namespace tui
