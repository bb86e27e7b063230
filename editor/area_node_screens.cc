/*
 * Runs the setup screens for areas, nodes and the areas linked to a node, working directly on the
 * slots of the Editor passed in. AreaList and NodeList each run a key loop around a current slot:
 * it is painted as selected, a key is read, the slot is painted as unselected, and then the key
 * moves it or opens an edit form. The forms write into the slot itself and can page to its
 * neighbours, moving the list's current slot along with them. AreaList recounts the used areas
 * when it closes, and SelectNodeAreas depends on that count and order to turn a node's area
 * numbers into check marks and back.
 */
#include "editor/area_node_screens.h"

#include <new>
#include <optional>
#include <string>
#include <vector>

#include "editor/pick_lists.h"
#include "editor/screen_support.h"
#include "tui/form.h"
#include "tui/message_box.h"

namespace editor {
namespace {

namespace key = tui::key;

constexpr std::uint8_t kCheckMark = 0xFB;   // the square-root sign of code page 437
// The area list lays these out as ten rows of two columns, the selection list as twenty rows of
// one.
constexpr int kListPage = 20;               // slots per page of the paged lists
constexpr const char* kPageError = "Error displaying area!\n";

// ---- Help windows ------------------------------------------------------------

constexpr HelpWindow kAreaListHelp = {12, 10, 4, 39, "\r\n Select area and press ENTER to edit."};
constexpr HelpWindow kAreaNumberHelp = {11, 30, 7, 38,
    "\r\n Area number must be a unique number\r\n in range 1-99999 which identifies\r\n"
    " this area.\r\n\r\n Example: 100, 200, 500"};
constexpr HelpWindow kAreaNameHelp = {10, 30, 7, 40,
    "\r\n Area name is Echolist name that\r\n identifies the area. Case is not\r\n important.\r\n"
    " Press F2 for picklist.\r\n\r\n Example: C_ECHO, SYSOP, NET_DEV"};
constexpr HelpWindow kAreaTypeHelp = {7, 7, 11, 44,
    "\r\n Dupe check enables duplicate checking for\r\n this area. The number of messages checked"
    "\r\n is specified with DUPE CHECK entry in the\r\n General information screen.\r\n\r\n"
    " No MSGS identifies a passthru area - mail\r\n will not be imported into PCBoard's msg\r\n"
    " base."};
constexpr HelpWindow kAreaFileHelp = {10, 30, 7, 36,
    "\r\n Message area filename to be used.\r\n If omitted, MSGS (and MSGS.NDX)\r\n"
    " will be used as default.\r\n Press F2 for picklist.\r\n\r\n Example: SYSOP, C_ECHO"};
constexpr HelpWindow kAreaLevelHelp = {10, 30, 8, 45,
    "\r\n Security level for this area.\r\n This command is used in conjunction with\r\n"
    " AreaFix and is connected to the NODE LEVEL\r\n parameter. Default 0.\r\n\r\n"
    " Example: 10, 20, 150"};
constexpr HelpWindow kAreaPathHelp = {11, 30, 7, 40,
    "\r\n Path to message file. Do not insert a\r\n trailing backslash (\\) at the end of\r\n"
    " the path.\r\n Press F2 for picklist.\r\n\r\n Example: C:\\PCB\\C_ECHO"};

constexpr HelpWindow kNodeListHelp = {10, 30, 7, 40,
    "\r\n Select node number with cursor keys.\r\n Then press ENTER to edit node info\r\n"
    " or F2 to select/unselect areas."};
constexpr HelpWindow kNodeAddressHelp = {9, 32, 9, 43,
    "\r\n Node address in ZZ:NNNN/SSSS.PPPP format\r\n where: ZZ   = Zone\r\n"
    "        NNNN = Net\r\n        SSSS = Site\r\n        PPPP = (optional) Point\r\n\r\n"
    " Example: 2:250/7, 2:250/7.1"};
constexpr HelpWindow kNodeSysopHelp = {7, 27, 7, 49,
    "\r\n This node's sysop name.\r\n\n Used in conjunction with the Node address when\n\r"
    " creating address for file attach messages."};
constexpr HelpWindow kNodeAkaHelp = {8, 10, 7, 56,
    "\r\n Alias you're using when communicating with this node.\r\n If omitted, the default"
    " address will be used.\r\n\n Press F2 for picklist."};
constexpr HelpWindow kNodeLevelHelp = {8, 10, 10, 40,
    "\r\n Security level for node (optional).\r\n\n If level is lower than a given area's\r\n"
    " security level, the node will not be\r\n permitted to execute AreaFix commands\r\n"
    " on it.\r\n\n Example: 100, 200"};
constexpr HelpWindow kNodePasswordHelp = {11, 10, 6, 35,
    "\r\n Optional password for use when a\r\n Node submits an AreaFix request.\r\n\r\n"
    " Example: SECRET"};
constexpr HelpWindow kNodePacketPasswordHelp = {11, 10, 7, 42,
    "\r\n Password in the mail packets to and\r\n from this node, at most 8 characters.\r\n"
    " Leave it empty when the node uses none.\r\n\r\n Example: PKTPASS"};
constexpr HelpWindow kNodeArchiverHelp = {11, 9, 5, 34,
    "\r\n Compression method used to pack\n\r and unpack mail packets."};
constexpr HelpWindow kNodeMailFlowHelp = {7, 10, 10, 53,
    "\r\n Mail flow defines how MSGs produced by Marlock\r\n should be treated by the mailer."
    " NORMAL lets\r\n routing be handled by your mailer. HOLD tells the\r\n mailer to put the"
    " packets on hold for pickup by\r\n the adresee. IMMEDIATE tells the mailer to forward\r\n"
    " the packets right away. CRASH tells the mailer to\r\n deliver the packets as soon as"
    " possible."};

// The full stop right after \xFB also ends the escape; a digit or a letter from A to F there would
// be read as part of it.
constexpr HelpWindow kSelectionHelp = {7, 45, 8, 30,
    "\r\n Selected areas are marked\r\n with \xFB. Use SPACE to select\r\n or unselect an area.\r\n"
    "\n Press ESC when done."};

// Column and row count within the window in use, so a caller that has another window open selects
// the right one first, as the edit forms do before they repaint a list.
void Show(tui::Ui& ui, int column, int row, std::string_view text, std::uint8_t attribute) {
  ui.screen.SetAttribute(attribute);
  ui.screen.MoveCursor(column, row);
  ui.screen.Print(text);
}

// ---- Areas ---------------------------------------------------------------------

struct AreaListState {
  tui::TextWindow* window = nullptr;
  int current = 0;
  int page = 0;     // the first slot of the page shown
};

std::string AreaListText(const EditorArea& area) {
  return " " + std::string(area.numberText.View()) + " " + std::string(area.echoTag.View());
}

// Slot of the page shown, in attribute.
void ShowAreaSlot(Editor& editor, tui::Ui& ui, const AreaListState& list, int slot,
                  std::uint8_t attribute) {
  // Even positions go to the left column, odd ones to the right. Slot 27 on the page that starts
  // at 20 has k = 7, which gives column 40 and row 4.
  const int k = slot - list.page;
  // A slot that is not on the page shown is fatal, so list.page has to be right before this is
  // called; the test also guards the index into areas below.
  if (slot < 0 || slot >= kAreaSlots || k < 0 || k >= kListPage) throw tui::FatalError(kPageError);
  Show(ui, (k % 2) * 38 + 2, k / 2 + 1, AreaListText(editor.areas[std::size_t(slot)]), attribute);
}

void DrawAreaPage(Editor& editor, tui::Ui& ui, const AreaListState& list) {
  for (int k = 0; k < kListPage; ++k) {
    const int slot = list.page + k;
    if (slot < kAreaSlots) {
      ShowAreaSlot(editor, ui, list, slot, ui.palette.listItem);
    } else {
      // Positions past the last slot are overwritten with blanks, or entries of the page shown
      // before would stay on the screen.
      Show(ui, (k % 2) * 38 + 2, k / 2 + 1, std::string(37, ' '), ui.palette.listWindow);
    }
  }
}

// The current slot in listSelected, on its page.
void ShowCurrentArea(Editor& editor, tui::Ui& ui, AreaListState& list) {
  if (list.current < 0 || list.current >= kAreaSlots) throw tui::FatalError(kPageError);
  if (list.current < list.page || list.current >= list.page + kListPage) {
    // Integer division rounds down to the start of a page: slot 47 gives page 40. The page is
    // redrawn only when the current slot has left it.
    list.page = list.current / kListPage * kListPage;
    DrawAreaPage(editor, ui, list);
  }
  ShowAreaSlot(editor, ui, list, list.current, ui.palette.listSelected);
}

// The fields are bound to the area's own buffers, so typing changes the area at once and there is
// no copy to cancel back to. It is called again on each pass of EditArea's loop, as paging may
// have moved to another area.
void DefineAreaForm(tui::Ui& ui, tui::Form& form, EditorArea& area) {
  tui::DefineTextField(form, 0, 10, 1, area.numberText.Span(), "NNNNN", key::AltLetter('N'),
                       HelpAction(ui, kAreaNumberHelp));
  tui::DefineTextField(form, 1, 10, 2, area.echoTag.Span(), "", key::AltLetter('A'),
                       HelpAction(ui, kAreaNameHelp));
  tui::DefineChoiceField(form, 2, 45, 2, &area.areaType, "Normal     ;Dupe check ;No MSGS    ",
                         key::AltLetter('T'), HelpAction(ui, kAreaTypeHelp));
  tui::DefineTextField(form, 3, 10, 4, area.msgsName.Span(), "", key::AltLetter('F'),
                       HelpAction(ui, kAreaFileHelp));
  tui::DefineTextField(form, 4, 17, 5, area.levelText.Span(), "NNNNN", key::AltLetter('S'),
                       HelpAction(ui, kAreaLevelHelp));
  tui::DefineTextField(form, 5, 10, 6, area.basePath.Span(), "", key::AltLetter('P'),
                       HelpAction(ui, kAreaPathHelp), kPathColumns);
}

// These repeat the field numbers given in DefineAreaForm. EditArea uses them to enable F2 and to
// tell which pick list to open, so a renumbered field must be changed in both places.
constexpr int kAreaNameField = 1;
constexpr int kAreaFileField = 3;
constexpr int kAreaPathField = 5;

// Edits the current area and, with PgDn and PgUp, its neighbours, until the form ends with a key
// other than those and F2. Each pass binds the form to the current slot, runs it, then tidies what
// was typed; F2 opens a pick list and runs the form again on the same slot without tidying.
void EditArea(Editor& editor, tui::Ui& ui, AreaListState& list) {
  tui::TextWindow* window = OpenScreenWindow(ui, 16, 3, 7, 75, ui.palette.formWindow, " Edit AREA ");
  // The letter after each @ is the one DefineAreaForm passes to AltLetter for that field, as in
  // N@ame and Alt-A; keep the two in step.
  PutLabel(ui, "@Number", 2, 1);
  PutLabel(ui, "N@ame", 2, 2);
  PutLabel(ui, "Area @type", 45, 1);
  PutLabel(ui, "@File", 2, 4);
  PutLabel(ui, "@Security level", 2, 5);
  PutLabel(ui, "@Path", 2, 6);
  std::optional<tui::Form> form = tui::AllocateForm(6);
  if (!form) AbnormalExit(kExitMemory);
  bool pickKeys = false;
  bool picked = false;      // the form runs again after a pick list
  bool numberWasBlank = false;
  bool warned = false;      // of a DOS path, on the status line
  // Carried from pass to pass, so the form reopens on the field that was left, both after a pick
  // list and on the neighbouring area.
  int start = 0;
  for (;;) {
    EditorArea& area = editor.areas[std::size_t(list.current)];
    ShowPathStatus(ui.screen, area.basePath.Trimmed(), warned);
    DefineAreaForm(ui, *form, area);
    if (!pickKeys) {
      // This has to wait until the fields are defined. It is done on the first pass only, so later
      // passes rely on DefineAreaForm leaving the setting in place.
      for (int field : {kAreaNameField, kAreaFileField, kAreaPathField}) tui::EnablePickKey(*form, field);
      pickKeys = true;
    }
    // Whether the slot held an area is judged when the form is first run on
    // it: a number cleared before a pick list still deletes the area.
    if (!picked) numberWasBlank = area.numberText.Blank();
    const int k = tui::RunForm(ui, *form, 6, editor.insertMode, start);
    start = tui::LastFormField(*form);
    if (k == key::kF2) {
      // Three fields have the pick key, so when it is neither the name nor the file, it is the
      // path.
      const PickField field = start == kAreaNameField   ? PickField::kName
                              : start == kAreaFileField ? PickField::kFile
                                                        : PickField::kPath;
      PickConference(editor, ui, field, area);
      picked = true;
      continue;
    }
    // Reset before any paging, so that the next slot gets its own judgement of whether it was
    // blank.
    picked = false;
    // A number that is present is parsed and written back right-aligned, so 100 becomes two blanks
    // and 100. A number that was cleared deletes the area: its number becomes 0 and its name is
    // cut to 20 characters to make room for the ten of the deleted note. A slot that was blank
    // before and still is keeps what it has.
    if (!area.numberText.Blank()) {
      area.number = static_cast<std::uint16_t>(NumberOf(area.numberText.View()));
      area.numberText.Set(RightAligned(area.number, 5));
      area.mark = 1;
    } else if (!numberWasBlank) {
      area.number = 0;
      area.numberText.Clear();
      area.echoTag.Set(std::string(area.echoTag.View().substr(0, 20)) + " Deleted! ");
    }
    if (!area.levelText.Blank()) area.levelText.Set(RightAligned(NumberOf(area.levelText.View()), 5));
    if (k != key::kPgDn && k != key::kPgUp) {
      // The path may have been edited since the check at the top of the loop, and no further pass
      // will look at it.
      ShowPathStatus(ui.screen, area.basePath.Trimmed(), warned);
      break;
    }
    tui::SelectWindow(ui, list.window);
    // The old slot is repainted with its edited text before the current slot moves: once
    // ShowCurrentArea has turned the page, painting it would be fatal.
    ShowAreaSlot(editor, ui, list, list.current, ui.palette.listItem);
    if (k == key::kPgDn) {
      // Paging wraps round here, from the last slot to the first and back, whereas in AreaList the
      // same keys at the ends leave the screen.
      list.current = list.current == kAreaSlots - 1 ? 0 : list.current + 1;
    } else {
      list.current = list.current == 0 ? kAreaSlots - 1 : list.current - 1;
    }
    ShowCurrentArea(editor, ui, list);
    tui::SelectWindow(ui, window);
  }
  tui::CloseWindow(ui, window, 0x0F);
  tui::FreeForm(form);
}

// ---- Nodes ---------------------------------------------------------------------

constexpr int kNodeColumns = 4;

// No page is kept, as NodeList draws all slots at once.
struct NodeListState {
  tui::TextWindow* window = nullptr;
  int current = 0;
};

// Four slots to a row, 18 columns apart: slot 6 goes to column 38, row 2. The slot is not checked
// here, so callers must keep it from 0 to kNodeSlots - 1.
void ShowNodeSlot(Editor& editor, tui::Ui& ui, int slot, std::uint8_t attribute) {
  Show(ui, (slot % kNodeColumns) * 18 + 2, slot / kNodeColumns + 1,
       editor.nodes[std::size_t(slot)].addressText.View(), attribute);
}

void DefineNodeForm(tui::Ui& ui, tui::Form& form, EditorNode& node) {
  tui::DefineTextField(form, 0, 7, 2, node.addressText.Span(), "", key::AltLetter('N'),
                       HelpAction(ui, kNodeAddressHelp));
  tui::DefineTextField(form, 1, 34, 2, node.sysopName.Span(), "", key::AltLetter('S'),
                       HelpAction(ui, kNodeSysopHelp));
  tui::DefineTextField(form, 2, 7, 4, node.useAkaText.Span(), "NN", key::AltLetter('A'),
                       HelpAction(ui, kNodeAkaHelp));
  tui::DefineTextField(form, 3, 13, 6, node.levelText.Span(), "NNNNN", key::AltLetter('L'),
                       HelpAction(ui, kNodeLevelHelp));
  // In the order of the screen: the packet password's row comes first.
  tui::DefineTextField(form, 4, 19, 7, node.packetPassword.Span(), "", key::AltLetter('K'),
                       HelpAction(ui, kNodePacketPasswordHelp));
  tui::DefineTextField(form, 5, 11, 8, node.password.Span(), "", key::AltLetter('P'),
                       HelpAction(ui, kNodePasswordHelp));
  tui::DefineChoiceField(form, 6, 34, 5, &node.archiverChoice, "Zip ;Arc ;Arj ;Lzh ",
                         key::AltLetter('R'), HelpAction(ui, kNodeArchiverHelp));
  tui::DefineChoiceField(form, 7, 48, 5, &node.flowChoice, "Normal    ;Hold      ;Crash     ;Immediate ",
                         key::AltLetter('M'), HelpAction(ui, kNodeMailFlowHelp));
}

constexpr int kNodeFormFields = 8;

// Must match the number of the AKA field in DefineNodeForm.
constexpr int kNodeAkaField = 2;

// Works as EditArea does, with the form writing straight into the node and PgDn and PgUp wrapping
// round the slots. Here the numbers are tidied after each run of the form, before F2 is handled.
void EditNode(Editor& editor, tui::Ui& ui, NodeListState& list) {
  tui::TextWindow* window = OpenNodeWindow(ui, 14, 5, 9, 65, ui.palette.formWindow, " Edit Node ");
  PutLabel(ui, "@Node", 2, 2);
  PutLabel(ui, "@Sysop", 28, 2);
  PutLabel(ui, "@AKA", 2, 4);
  PutLabel(ui, "A@rchiver", 34, 4);
  PutLabel(ui, "@Mail flow", 48, 4);
  PutLabel(ui, "Node @level", 2, 6);
  PutLabel(ui, "Pac@ket password", 2, 7);
  PutLabel(ui, "@Password", 2, 8);
  std::optional<tui::Form> form = tui::AllocateForm(kNodeFormFields);
  if (!form) throw tui::FatalError(std::string(kNoMemoryMessage));
  bool pickKey = false;
  int start = 0;
  for (;;) {
    EditorNode& node = editor.nodes[std::size_t(list.current)];
    DefineNodeForm(ui, *form, node);
    if (!pickKey) {
      tui::EnablePickKey(*form, kNodeAkaField);
      pickKey = true;
    }
    const int k = tui::RunForm(ui, *form, kNodeFormFields, editor.insertMode, start);
    start = tui::LastFormField(*form);
    // Done ahead of the F2 branch, so PickAka is given the two-character form: a typed 3 is passed
    // on as a blank and 3.
    if (!node.useAkaText.Blank()) node.useAkaText.Set(RightAligned(NumberOf(node.useAkaText.View()), 2));
    if (!node.levelText.Blank()) node.levelText.Set(RightAligned(NumberOf(node.levelText.View()), 5));
    if (k == key::kF2) {
      const int slot = PickAka(editor, ui, node.useAkaText.View());
      // A negative result means no AKA was chosen, and the field keeps its text.
      if (slot >= 0) node.useAkaText.Set(editor.akas[std::size_t(slot)].numberText.View());
      continue;
    }
    // The address alone decides whether the slot counts as declared; clearing it leaves the node's
    // other fields as they were. The F2 branch skips this line, but the loop cannot be left or
    // paged without passing it.
    node.declared = node.addressText.Blank() ? 0 : 1;
    if (k != key::kPgDn && k != key::kPgUp) break;
    tui::SelectWindow(ui, list.window);
    ShowNodeSlot(editor, ui, list.current, ui.palette.listItem);
    if (k == key::kPgDn) {
      list.current = list.current == kNodeSlots - 1 ? 0 : list.current + 1;
    } else {
      list.current = list.current == 0 ? kNodeSlots - 1 : list.current - 1;
    }
    ShowNodeSlot(editor, ui, list.current, ui.palette.listSelected);
    tui::SelectWindow(ui, window);
  }
  tui::CloseWindow(ui, window, 0x0F);
  tui::FreeForm(form);
}

// ---- Area selection ----------------------------------------------------------

struct SelectionState {
  std::vector<std::string> texts;   // one per used area slot
  int current = 0;
  int page = 0;                     // the first slot of the page shown
  // Forces the first page to be painted: current and page both start at 0, so the range test alone
  // would take the page as already shown.
  bool drawn = false;
};

void ShowSelectionRow(tui::Ui& ui, const SelectionState& list, int slot, std::uint8_t attribute) {
  const int k = slot - list.page;
  if (slot < 0 || slot >= int(list.texts.size()) || k < 0 || k >= kListPage) {
    throw tui::FatalError(kPageError);
  }
  Show(ui, 2, k + 1, list.texts[std::size_t(slot)], attribute);
}

void ShowCurrentSelection(tui::Ui& ui, SelectionState& list) {
  if (!list.drawn || list.current < list.page || list.current >= list.page + kListPage) {
    list.page = list.current / kListPage * kListPage;
    list.drawn = true;
    for (int k = 0; k < kListPage; ++k) {
      const int slot = list.page + k;
      if (slot < int(list.texts.size())) {
        ShowSelectionRow(ui, list, slot, ui.palette.listItem);
      } else {
        // Clears the rows below a short last page: with 25 areas, the second page fills five rows
        // and blanks fifteen.
        Show(ui, 2, k + 1, std::string(38, ' '), ui.palette.listWindow);
      }
    }
  }
  ShowSelectionRow(ui, list, list.current, ui.palette.listSelected);
}

// Strips blanks only; a text of nothing but blanks, or an empty one, gives an empty string.
std::string TrimmedRight(std::string_view text) {
  const std::size_t end = text.find_last_not_of(' ');
  return std::string(text.substr(0, end == std::string_view::npos ? 0 : end + 1));
}

}  // namespace

// Returns the key that ended the list: Escape, PgUp on the first slot or PgDn on the last.
int AreaList(Editor& editor, tui::Ui& ui) {
  AreaListState list;
  list.window = OpenScreenWindow(ui, 3, 1, 11, 78, ui.palette.listWindow, " Areas ");
  DrawAreaPage(editor, ui, list);
  int k = 0;
  for (bool ended = false; !ended;) {
    ShowCurrentArea(editor, ui, list);
    k = tui::ReadKey(ui);
    // Painted as unselected before the key is handled, while the slot is still on the page shown.
    // The top of the loop then paints whichever slot is current, with any text that EditArea
    // changed.
    ShowAreaSlot(editor, ui, list, list.current, ui.palette.listItem);
    // A reference, so the moves below change list.current itself; EditArea may move it too.
    int& slot = list.current;
    switch (k) {
      case key::kEnter:
        EditArea(editor, ui, list);
        break;
      case key::kF1:
        ShowHelpWindow(ui, kAreaListHelp);
        break;
      case key::kUp:
        if (slot >= 2) slot -= 2;
        break;
      case key::kDown:
        // A row holds two slots, so up and down go by two. The limit keeps slot + 2 within the
        // last slot.
        if (slot <= kAreaSlots - 3) slot += 2;
        break;
      case key::kLeft:
        if (slot > 0) --slot;
        break;
      case key::kRight:
        if (slot < kAreaSlots - 1) ++slot;
        break;
      case key::kPgUp:
        if (slot == 0) {
          ended = true;
        } else if (slot < kListPage) {
          // On the first page this goes to the top of the same column, so slot 7 goes to 1. Slot 1
          // needs its own case, since 1 % 2 is 1 and the key would otherwise never reach slot 0,
          // from where it leaves the list.
          slot = slot == 1 ? 0 : slot % 2;
        } else {
          slot -= kListPage;
        }
        break;
      case key::kPgDn:
        if (slot == kAreaSlots - 1) {
          // Taking 100 slots as an example: 78 moves a page on to 98, 79 falls through to 99, 80
          // goes to 98 at the foot of its column, 98 goes to 99, and 99 ends the list.
          ended = true;
        } else if (slot < kAreaSlots - 1 - kListPage) {
          slot += kListPage;
        } else if (slot % 2 == 0 && slot < kAreaSlots - 2) {
          slot = kAreaSlots - 2;
        } else {
          slot = kAreaSlots - 1;
        }
        break;
      case key::kCtrlPgUp:
        slot = 0;
        break;
      case key::kCtrlPgDn:
        slot = kAreaSlots - 1;
        break;
      case key::kEscape:
        ended = true;
        break;
      default:
        break;
    }
  }
  // Edits may have filled or blanked a slot anywhere, and SelectNodeAreas takes the first
  // areaCount slots as the used ones, in ascending order of number.
  editor.areaCount = CompactAreas(editor);
  tui::CloseWindow(ui, list.window, 0x0F);
  return k;
}

// Since the nodes fit on one page, PgUp and PgDn end the list from any slot, as Escape does, and
// the key is returned. Nodes stay in the slots they were entered in.
int NodeList(Editor& editor, tui::Ui& ui) {
  NodeListState list;
  list.window = OpenNodeWindow(ui, 3, 4, 9, 73, ui.palette.listWindow, " Node declarations ");
  for (int i = 0; i < kNodeSlots; ++i) ShowNodeSlot(editor, ui, i, ui.palette.listItem);
  int k = 0;
  for (;;) {
    ShowNodeSlot(editor, ui, list.current, ui.palette.listSelected);
    k = tui::ReadKey(ui);
    ShowNodeSlot(editor, ui, list.current, ui.palette.listItem);
    if (k == key::kEscape || k == key::kPgUp || k == key::kPgDn) break;
    int& slot = list.current;
    switch (k) {
      case key::kEnter:
        EditNode(editor, ui, list);
        break;
      case key::kF2:
        SelectNodeAreas(editor, ui, editor.nodes[std::size_t(slot)]);
        break;
      case key::kF1:
        ShowHelpWindow(ui, kNodeListHelp);
        break;
      case key::kUp:
        if (slot >= kNodeColumns) slot -= kNodeColumns;
        break;
      case key::kDown:
        // The limit keeps slot + 4 within the last slot; on the bottom row the key does nothing.
        if (slot <= kNodeSlots - 1 - kNodeColumns) slot += kNodeColumns;
        break;
      case key::kLeft:
        if (slot > 0) --slot;
        break;
      case key::kRight:
        if (slot < kNodeSlots - 1) ++slot;
        break;
      case key::kCtrlPgUp:
        slot = 0;
        break;
      case key::kCtrlPgDn:
        slot = kNodeSlots - 1;
        break;
      default:
        break;
    }
  }
  tui::CloseWindow(ui, list.window, 0x0F);
  return k;
}

// Turns the node's area numbers into marks on the areas, lets the user switch them, and rebuilds
// the number list from the marks on Escape. There is no way to leave without storing. When no
// areas are defined it returns early and the node's list stays untouched.
void SelectNodeAreas(Editor& editor, tui::Ui& ui, EditorNode& node) {
  const int count = editor.areaCount;
  if (count <= 0) {
    tui::MessageBox(ui, "There are no areas defined yet!");
    return;
  }
  const std::string title = " Areas for node " + TrimmedRight(node.addressText.View()) + " ";
  tui::TextWindow* window = OpenScreenWindow(ui, 2, 2, 21, 41, ui.palette.listWindow, title);
  // The marks are shared by all nodes and also set by EditArea, so leftovers would otherwise be
  // stored as this node's areas.
  for (EditorArea& area : editor.areas) area.mark = 0;
  SelectionState list;
  try {
    list.texts.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
      const EditorArea& area = editor.areas[std::size_t(i)];
      // The closing blank is the place of the check mark, which is written over it through back().
      list.texts.push_back(" " + std::string(area.numberText.View()) + " " +
                           std::string(area.echoTag.View()) + " ");
    }
  } catch (const std::bad_alloc&) {
    throw tui::FatalError(std::string(kNoMemoryMessage));
  }

  // Both the list and the used slots are in ascending order: each number is
  // looked for after the slot of the one before.
  int from = 0;
  for (std::int16_t number : node.areaList) {
    // The list stores numbers as signed 16-bit values, so those above 32767 are negative there:
    // 40000 is held as -25536, and the cast brings it back.
    const std::uint16_t wanted = static_cast<std::uint16_t>(number);
    int found = -1;
    for (int i = from; i < count && found < 0; ++i) {
      if (editor.areas[std::size_t(i)].number == wanted) found = i;
    }
    if (found < 0) {
      // The number gets no mark, so it drops out when the list is rebuilt. A number listed twice
      // also ends here the second time, because the search starts after the slot already found.
      tui::MessageBox(ui, "Area " + std::to_string(wanted) + " does not exist and is ignored!");
      continue;
    }
    editor.areas[std::size_t(found)].mark = 1;
    list.texts[std::size_t(found)].back() = char(kCheckMark);
    from = found + 1;
  }

  const int last = count - 1;
  for (bool ended = false; !ended;) {
    ShowCurrentSelection(ui, list);
    const int k = tui::ReadKey(ui);
    ShowSelectionRow(ui, list, list.current, ui.palette.listItem);
    int& slot = list.current;
    switch (k) {
      case key::kSpace:
      case key::kEnter: {
        EditorArea& area = editor.areas[std::size_t(slot)];
        area.mark = area.mark ? 0 : 1;
        list.texts[std::size_t(slot)].back() = area.mark ? char(kCheckMark) : ' ';
        // The row was painted before the key was handled, with its old mark, and the step to the
        // next slot would leave it that way. That step lets repeated presses work down the list.
        ShowSelectionRow(ui, list, slot, ui.palette.listItem);
        if (slot < last) ++slot;
        break;
      }
      case key::kEscape:
        ended = true;
        break;
      case key::kF1:
        ShowHelpWindow(ui, kSelectionHelp);
        break;
      case key::kUp:
      case key::kLeft:
        if (slot > 0) --slot;
        break;
      case key::kRight:
      case key::kDown:
        if (slot < last) ++slot;
        break;
      case key::kPgUp:
        slot = slot >= kListPage ? slot - kListPage : 0;
        break;
      case key::kPgDn:
        // With 50 areas, slot 28 moves to 48, while 29 and later go to the last, 49. With 21 areas
        // or fewer the limit is zero or less, so the key goes straight to the last.
        slot = slot < count - 21 ? slot + kListPage : last;
        break;
      case key::kCtrlPgUp:
        slot = 0;
        break;
      case key::kCtrlPgDn:
        slot = last;
        break;
      default:
        break;
    }
  }

  // Going through the slots in order keeps the numbers ascending, which the lookup above needs the
  // next time this node is opened.
  node.areaList.clear();
  for (int i = 0; i < count; ++i) {
    const EditorArea& area = editor.areas[std::size_t(i)];
    if (area.mark) node.areaList.push_back(static_cast<std::int16_t>(area.number));
  }
  tui::CloseWindow(ui, window, 0x0F);
}

}  // namespace editor
