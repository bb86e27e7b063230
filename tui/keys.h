// The PC key codes that ReadKey gives (tui::key::kF1, tui::key::AltLetter('N')).
#pragma once

#include "platform/screen.h"

namespace tui {
namespace key = platform::key;
}  // namespace tui
