/*
 * Lets the sysop edit three parts of one Editor: the general settings, the four packer and
 * unpacker pairs, and a grid of ten AKA slots with an edit form behind it. The form screens bind
 * each field to storage inside the Editor and run the form until a key ends it, so there is no
 * separate step here that copies results back. The AKA grid instead draws from cached texts, which
 * EditAka rebuilds after an edit. Grid and form share one AkaListState, so paging inside the form
 * also moves the selection in the grid.
 */
#include "editor/screens.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "editor/screen_support.h"
#include "tui/form.h"

namespace editor {
namespace {

namespace key = tui::key;

// ---- Help windows ------------------------------------------------------------

constexpr HelpWindow kSysopHelp = {6, 25, 6, 51,
    "\r\n Sysop of this node.\r\n\r\n Example: John Smith"};
constexpr HelpWindow kOriginHelp = {5, 24, 11, 51,
    "\r\n Fidonet (or any other net) address of this node\r\n in form ZZ:NNNN/SSSS.PPPP\r\n"
    " where:  ZZ   = Zone\r\n         NNNN = Net\r\n         SSSS = Site\r\n"
    "         PPPP = (optional) Point\r\n\r\n Example: 2:250/5, 2:250/5.1"};
// The 20 characters named here are the width of EditorSettings::domain. The text is a literal, so
// it has to be changed by hand if that width changes.
constexpr HelpWindow kDomainHelp = {7, 25, 7, 50,
    "\r\n String of up to 20 chars. that will be appended\r\n to the MSGID flag.\r\n"
    " Default: fidonet.org\r\n\r\n Example: fidonet.org, othernet.org"};
constexpr HelpWindow kTaglineHelp = {7, 28, 5, 48,
    "\r\n Default tagline of up to 64 chars. in length.\r\n\r\n"
    " Example: The Lighthouse BBS (2:250/5)"};
constexpr HelpWindow kInterfaceHelp = {8, 25, 5, 39,
    "\r\n Front End (Fido mailer) in use.\r\n\r\n Default: FrontDoor"};
constexpr HelpWindow kNetmailHandlingHelp = {12, 25, 8, 53,
    "\r\n How NetMail is handled. The PCBOARD option imports\r\n NetMail messages into the BBS"
    " only. The FRONTDOOR\r\n option lets the mailer process them. The BOTH\r\n option lets"
    " NetMail be processed in both ways.\r\n \r\n Default: Both "};
constexpr HelpWindow kNetworkHelp = {12, 20, 8, 51,
    "\r\n Set this option to ON if you're running Marlock\r\n on Network or in a Multitasking"
    " environment such\r\n as DesqView.\r\n SHARE must be loaded if using a Multitasker!\r\n"
    " \r\n Default: OFF"};
constexpr HelpWindow kBellHelp = {12, 28, 7, 49,
    "\r\n Enables 'Beep on Error' condition.\r\n WARNING: On some systems (LANTastic, NOS 4.0),"
    "\r\n the CHR(7) bell causes the LAN to lock up.\r\n \r\n Default: ON"};
constexpr HelpWindow kIgnoreEchoHelp = {12, 30, 7, 38,
    "\r\n Only exports messages that have the\r\n ECHO flag set.  All messages are\r\n"
    " exported if this flag is turned off\r\n \r\n Default: ON"};
constexpr HelpWindow kFlagsHelp = {12, 30, 7, 41,
    "\r\n Enable or disable use of NetMail flags\r\n (Crash, Immediate,...) in PCBoard's\r\n"
    " Matrix conference.\r\n \r\n Default: ON"};
constexpr HelpWindow kMailHelp = {15, 15, 5, 35,
    "\r\n Path to the mailer's .MSG files.\r\n \r\n Example: M:\\PCB\\FRONT\\MAIL"};
constexpr HelpWindow kPacketHelp = {16, 15, 5, 31,
    "\r\n Path to outbound packets\r\n \r\n Example: M:\\PCB\\FRONT\\PACKET"};
constexpr HelpWindow kFileHelp = {9, 15, 5, 32,
    "\r\n Path to inbound packets.\r\n \r\n Example: M:\\PCB\\FRONT\\FILE"};
constexpr HelpWindow kBadHelp = {7, 15, 8, 47,
    "\r\n Path to directory where packets will be\r\n moved if an error occurs during"
    " extraction.\r\n If undefined, bad packets may be processed\r\n repeatedly.\r\n \r\n"
    " Example: M:\\PCB\\FRONT\\BAD"};
constexpr HelpWindow kWorkHelp = {10, 15, 6, 40,
    "\r\n Location of Marlock's work directory.\r\n Use a RAM disk if possible.\r\n \r\n"
    " Example: E:\\"};
constexpr HelpWindow kLostMailHelp = {9, 15, 8, 40,
    "\r\n Path to the LOST and LOST.NDX files,\r\n as defined in PCBSetup. Lost messages\r\n"
    " and duplicates are moved into this\r\n PCBoard area.\r\n \r\n Example: M:\\PCB\\FIDO"};
constexpr HelpWindow kNetmailHelp = {11, 15, 7, 43,
    "\r\n Path to the MATRIX and MATRIX.NDX files,\r\n as defined in PCBsetup. NetMail messages"
    "\r\n will be placed in this area.\r\n \r\n Example: M:\\PCB\\FIDO"};
constexpr HelpWindow kPcboardHelp = {14, 15, 5, 28,
    "\r\n Path to PCBOARD.SYS.\r\n \r\n Example: M:\\PCB"};
constexpr HelpWindow kFrontDoorHelp = {15, 15, 5, 31,
    "\r\n Path to mailer's .EXE files.\r\n \r\n Example: M:\\PCB\\FRONT"};
// The upper limit 9999 is also the largest number the four characters of dupeCheckText can hold.
constexpr HelpWindow kDuplicateCheckingHelp = {12, 15, 9, 46,
    "\r\n Number of messages that will be checked for\r\n duplicates in those areas defined"
    " with the\r\n DUPE switch.  Each message uses 4 bytes\r\n in the control file.\r\n"
    " Range: 1-9999, default is 200.\r\n \r\n Example: 1000"};
constexpr HelpWindow kMaximumExportHelp = {15, 30, 6, 48,
    "\r\n Maximum number of messages to export at once.\r\n Range: 1-9999, default is 9999.\r\n"
    " \r\n Example: 1000"};
// This one text serves all eight fields of the Archivers screen, packers and unpackers alike.
constexpr HelpWindow kArchiverHelp = {12, 28, 8, 48,
    "\r\n Enter path & name of the packing/unpacking\r\n utilities. You don't have to supply the"
    " path,\r\n if the location of the file is contained in\r\n the system PATH.\r\n\r\n"
    " Example: C:\\UTIL\\PKZIP.EXE"};
// The ten AKAs and the range 1-10 repeat kAkaSlots in words; keep them in step with it.
constexpr HelpWindow kAkaNumberHelp = {11, 20, 7, 35,
    "\r\n AKA (alias) declaration number.\r\n You can have up to 10 different\r\n"
    " AKAs with numbers in range 1-10.\r\n\r\n Example: 1, 2, 10"};
constexpr HelpWindow kAkaAddressHelp = {11, 40, 5, 34,
    "\r\n Address you're using as an AKA.\r\n\r\n Example: 2:250/9"};
constexpr HelpWindow kAkaTagHelp = {11, 30, 5, 45,
    "\r\n AKA tag of up to 64 chars. in length.\r\n\r\n Example: The Lighthouse BBS (2:250/9)"};
constexpr HelpWindow kAkaDomainHelp = {11, 30, 6, 50,
    "\r\n String of up to 20 chars. that will be appended\r\n to the MSGID flag. Default"
    " 'fidonet.org'.\r\n\r\n Example: fidonet.org, othernet.org"};

constexpr HelpWindow kAkaListHelp = {11, 15, 4, 38, "\r\n Select AKA and press ENTER to edit."};

// The result holds a form whenever this returns, because AbnormalExit does not come back. The
// callers rely on that and dereference it without a test.
std::optional<tui::Form> FormOrExit(int fields) {
  std::optional<tui::Form> form = tui::AllocateForm(fields);
  if (!form) AbnormalExit(kExitMemory);
  return form;
}

// ---- AKA list ------------------------------------------------------------------

constexpr int kAkaColumns = 3;

// Shared by AkaList, which opens and closes the window, and EditAka, which redraws slots in it
// while its own form is open. current stays within 0 to kAkaSlots - 1, since it indexes both texts
// and editor.akas.
struct AkaListState {
  tui::TextWindow* window = nullptr;
  std::array<std::string, kAkaSlots> texts;   // what the list shows for each slot
  int current = 0;
};

// Both fields are blank padded, so the result has 1 + 2 + 1 + 16 + 1 = 21 characters whatever they
// hold. Printing it therefore covers the slot's previous text completely, and it fits the 23
// column spacing of the grid.
std::string AkaListText(const EditorAka& aka) {
  return " " + std::string(aka.numberText.View()) + " " + std::string(aka.addressText.View()) + " ";
}

// Slots run left to right, then down. Slot 7 gives column (7 % 3) * 23 + 2 = 25 and row 7 / 3 + 1
// = 3; slot 9 stands alone in row 4. No window is selected here, so the list window has to be
// current before the call. The text comes from the cache, not from editor.akas.
void ShowAkaSlot(tui::Ui& ui, const AkaListState& list, int slot, std::uint8_t attribute) {
  ui.screen.SetAttribute(attribute);
  ui.screen.MoveCursor((slot % kAkaColumns) * 23 + 2, slot / kAkaColumns + 1);
  ui.screen.Print(list.texts[std::size_t(slot)]);
}

// Binds the four fields to the storage of one slot. EditAka calls it again for each slot it pages
// to, reusing the same form; without that the form would go on editing the previous slot. The
// field numbers 0 to 3 match the count of 4 given to FormOrExit and RunForm.
void DefineAkaForm(tui::Ui& ui, tui::Form& form, EditorAka& aka) {
  tui::DefineTextField(form, 0, 10, 2, aka.numberText.Span(), "NN", key::AltLetter('A'),
                       HelpAction(ui, kAkaNumberHelp));
  tui::DefineTextField(form, 1, 28, 2, aka.addressText.Span(), "", key::AltLetter('D'),
                       HelpAction(ui, kAkaAddressHelp));
  tui::DefineTextField(form, 2, 10, 4, aka.tagLine.Span(), "", key::AltLetter('T'),
                       HelpAction(ui, kAkaTagHelp));
  tui::DefineTextField(form, 3, 10, 5, aka.domain.Span(), "", key::AltLetter('O'),
                       HelpAction(ui, kAkaDomainHelp));
}

// Edits the slot at list.current and pages to its neighbours on PgUp and PgDn; any other key that
// ends the form closes it. The ending key is not passed on, so paging here never leaves the AKA
// screen, while the same keys pressed in the list do.
void EditAka(Editor& editor, tui::Ui& ui, AkaListState& list) {
  tui::TextWindow* window = OpenScreenWindow(ui, 15, 5, 7, 75, ui.palette.formWindow, " Edit AKA ");
  PutLabel(ui, "@AKA", 2, 2);
  PutLabel(ui, "A@ddress", 20, 2);
  PutLabel(ui, "@Tag", 2, 4);
  PutLabel(ui, "D@omain", 2, 5);
  std::optional<tui::Form> form = FormOrExit(4);
  int start = 0;
  for (;;) {
    EditorAka& aka = editor.akas[std::size_t(list.current)];
    DefineAkaForm(ui, *form, aka);
    const int k = tui::RunForm(ui, *form, 4, editor.insertMode, start);
    // Carried into the next RunForm, so that paging to another slot resumes from the field
    // reported here and not from field 0.
    start = tui::LastFormField(*form);
    if (k != key::kEscape) {
      // Brings the number into right-aligned form: "5 " is read as 5 and stored as " 5". A blank
      // number has to stay blank, because NumberOf would turn it into 0 and the slot would then
      // count as in use.
      if (!aka.numberText.Blank()) aka.numberText.Set(RightAligned(NumberOf(aka.numberText.View()), 2));
      // The list draws only from this cache, so an edited slot would keep showing its old number
      // and address without this line. Escape skips both the alignment and the refresh.
      list.texts[std::size_t(list.current)] = AkaListText(aka);
    }
    if (k != key::kPgDn && k != key::kPgUp) break;
    // The highlight moves in the list window while the form is still open. The old slot is redrawn
    // as a plain item before current changes, the new one is highlighted after it, and then the
    // form's window is selected again for the next pass.
    tui::SelectWindow(ui, list.window);
    ShowAkaSlot(ui, list, list.current, ui.palette.listItem);
    if (k == key::kPgDn) {
      // Paging wraps round: PgDn on slot 9 goes to slot 0, and PgUp on slot 0 goes to slot 9. The
      // arrow keys in AkaList stop at the ends instead.
      list.current = list.current == kAkaSlots - 1 ? 0 : list.current + 1;
    } else {
      list.current = list.current == 0 ? kAkaSlots - 1 : list.current - 1;
    }
    ShowAkaSlot(ui, list, list.current, ui.palette.listSelected);
    tui::SelectWindow(ui, window);
  }
  tui::CloseWindow(ui, window, 0x0F);
  tui::FreeForm(form);
}

}  // namespace

// Builds a form of 21 fields, numbered 0 to 20, over editor.settings. Adding a field means
// changing the count in both FormOrExit and RunForm. The hot letters are all different, and a new
// field needs one that is still free.
int EditGeneral(Editor& editor, tui::Ui& ui) {
  EditorSettings& s = editor.settings;
  tui::TextWindow* window =
      OpenScreenWindow(ui, 3, 2, 21, 77, ui.palette.formWindow, " General information ");
  std::optional<tui::Form> form = FormOrExit(21);
  tui::Form& f = *form;
  const auto text = [&](int i, int column, int row, std::span<char> value, std::string_view mask,
                        char hot, const HelpWindow& help) {
    // The last argument limits the visible part of the field: a path field of kPathWidth
    // characters shows 64 columns, while the four-character dupeCheckText shows just 4.
    tui::DefineTextField(f, i, column, row, value, mask, key::AltLetter(hot), HelpAction(ui, help),
                         std::min(int(value.size()), kPathColumns));
  };
  const auto check = [&](int i, int row, std::int16_t* value, std::string_view label, char hot,
                         const HelpWindow& help) {
    tui::DefineCheckField(f, i, 59, row, value, label, key::AltLetter(hot), HelpAction(ui, help));
  };
  text(0, 12, 1, s.sysopName.Span(), "", 'Y', kSysopHelp);
  text(1, 12, 2, s.originText.Span(), "", 'O', kOriginHelp);
  text(2, 56, 2, s.domain.Span(), "", 'D', kDomainHelp);
  text(3, 12, 3, s.tagLine.Span(), "", 'T', kTaglineHelp);
  // The entries stand in the order of the constants kInterfaceNone (1) to kInterfaceInterMail (4).
  // Reordering them would change the meaning of the stored interfaceChoice.
  tui::DefineChoiceField(f, 4, 2, 6, &s.interfaceChoice, "None      ;Binkley   ;FrontDoor ;InterMail ",
                         key::AltLetter('I'), HelpAction(ui, kInterfaceHelp));
  // Same rule as above: Both, PCBoard and FrontDoor correspond to kNetTossBoth (1),
  // kNetTossPcboard (2) and kNetTossFrontDoor (3).
  tui::DefineChoiceField(f, 5, 30, 6, &s.netTossChoice, "Both      ;PCBoard   ;FrontDoor ",
                         key::AltLetter('H'), HelpAction(ui, kNetmailHandlingHelp));
  check(6, 6, &s.networkMode, "N@etwork     ", 'E', kNetworkHelp);
  check(7, 7, &s.bell, "Be@ll        ", 'L', kBellHelp);
  check(8, 8, &s.ignoreEcho, "I@gnore echo ", 'G', kIgnoreEchoHelp);
  check(9, 9, &s.useNetmailFlags, "Fl@ags       ", 'A', kFlagsHelp);
  text(10, 12, 11, s.mailPath.Span(), "", 'M', kMailHelp);
  text(11, 12, 12, s.outboundPath.Span(), "", 'K', kPacketHelp);
  text(12, 12, 13, s.inboundPath.Span(), "", 'F', kFileHelp);
  text(13, 12, 14, s.badPath.Span(), "", 'B', kBadHelp);
  text(14, 12, 15, s.workPath.Span(), "", 'W', kWorkHelp);
  text(15, 12, 16, s.lostMailPath.Span(), "", 'S', kLostMailHelp);
  text(16, 12, 17, s.netMailPath.Span(), "", 'N', kNetmailHelp);
  text(17, 12, 18, s.pcboardPath.Span(), "", 'P', kPcboardHelp);
  text(18, 12, 19, s.mailerPath.Span(), "", 'R', kFrontDoorHelp);
  text(19, 21, 20, s.dupeCheckText.Span(), "NNNN", 'C', kDuplicateCheckingHelp);
  text(20, 72, 20, s.maxMsgsText.Span(), "NNNN", 'X', kMaximumExportHelp);

  // These labels are drawn apart from the fields, so the letter after '@' has to be kept equal to
  // the hot letter given in the field's definition. The four switches carry their own labels.
  PutLabel(ui, "S@ysop", 2, 1);
  PutLabel(ui, "@Origin", 2, 2);
  PutLabel(ui, "@Domain", 49, 2);
  PutLabel(ui, "@Tagline", 2, 3);
  PutLabel(ui, "@Interface", 2, 5);
  PutLabel(ui, "Netmail @handling", 30, 5);
  PutLabel(ui, "Switches", 59, 5);
  PutLabel(ui, "@Mail", 2, 11);
  PutLabel(ui, "Pac@ket", 2, 12);
  PutLabel(ui, "@File", 2, 13);
  PutLabel(ui, "@Bad", 2, 14);
  PutLabel(ui, "@Work", 2, 15);
  PutLabel(ui, "Lo@st mail", 2, 16);
  PutLabel(ui, "@Netmail", 2, 17);
  PutLabel(ui, "@PCBoard", 2, 18);
  PutLabel(ui, "F@rontDoor", 2, 19);
  PutLabel(ui, "Duplicate @checking", 2, 20);
  PutLabel(ui, "Maximum e@xport", 57, 20);

  const int k = tui::RunForm(ui, f, 21, editor.insertMode, 0);
  tui::CloseWindow(ui, window, 0x0F);
  tui::FreeForm(form);
  // The first directory marlock could not open for its drive letter.
  bool warned = false;
  // Checked in the order of the form, whatever key ended it. The loop stops checking after the
  // first warning, because a later path without a problem would make ShowPathStatus put the usual
  // status line back and wipe the warning out.
  for (const auto* path : {&s.mailPath, &s.outboundPath, &s.inboundPath, &s.badPath, &s.workPath,
                           &s.lostMailPath, &s.netMailPath, &s.pcboardPath, &s.mailerPath}) {
    if (!warned) ShowPathStatus(ui.screen, path->Trimmed(), warned);
  }
  return k;
}

// Edits the eight program paths as four pairs, with the packers at the even field numbers and
// their unpackers at the odd ones.
int EditArchivers(Editor& editor, tui::Ui& ui) {
  EditorSettings& s = editor.settings;
  tui::TextWindow* window = OpenScreenWindow(ui, 6, 6, 13, 73, ui.palette.formWindow, " Archivers ");
  std::optional<tui::Form> form = FormOrExit(8);
  // Each packer with its unpacker on the row below.
  struct Pair {
    int row;
    // Index into both packers and unpackers, so the two programs of a pair always belong to the
    // same archive type.
    int packer;
    // Has to be the letter that '@' marks in label.
    char hot;
    std::string_view label;
    std::string_view unpackLabel;
  };
  constexpr std::array<Pair, 4> kPairs = {{
      {2, kPackZip, 'Z', "@Zip", "Unzip"},
      {5, kPackArc, 'A', "@Arc", "Unarc"},
      {8, kPackArj, 'R', "A@rj", "Unarj"},
      {11, kPackLzh, 'L', "@Lzh", "Unlzh"},
  }};
  int i = 0;
  for (const Pair& p : kPairs) {
    // i advances twice per pair. Arj, the third pair, becomes fields 4 and 5 in rows 8 and 9,
    // editing packers[2] and unpackers[2].
    tui::DefineTextField(*form, i++, 8, p.row, s.packers[std::size_t(p.packer)].Span(), "",
                         key::AltLetter(p.hot), HelpAction(ui, kArchiverHelp), kPathColumns);
    // The hot key is 0 and unpackLabel has no '@': an unpacker has no letter of its own.
    tui::DefineTextField(*form, i++, 8, p.row + 1, s.unpackers[std::size_t(p.packer)].Span(), "", 0,
                         HelpAction(ui, kArchiverHelp), kPathColumns);
    PutLabel(ui, p.label, 2, p.row);
    PutLabel(ui, p.unpackLabel, 2, p.row + 1);
  }
  const int k = tui::RunForm(ui, *form, 8, editor.insertMode, 0);
  tui::CloseWindow(ui, window, 0x0F);
  tui::FreeForm(form);
  return k;
}

// Fills the text cache, draws all slots, then handles one key per pass until Escape, PgUp or PgDn.
// The loop does not select the list window again after the edit form or a help window, so it needs
// that window to be current when they return.
int AkaList(Editor& editor, tui::Ui& ui) {
  AkaListState list;
  list.window = OpenScreenWindow(ui, 7, 7, 5, 70, ui.palette.listWindow, " Aliases ");
  for (int i = 0; i < kAkaSlots; ++i) {
    list.texts[std::size_t(i)] = AkaListText(editor.akas[std::size_t(i)]);
    ShowAkaSlot(ui, list, i, ui.palette.listItem);
  }
  int k = 0;
  for (;;) {
    ShowAkaSlot(ui, list, list.current, ui.palette.listSelected);
    k = tui::ReadKey(ui);
    // The highlight is taken off before the key is handled. The cases below can then simply change
    // current, and the top of the loop highlights whatever slot it ends on, including one that
    // EditAka paged to.
    ShowAkaSlot(ui, list, list.current, ui.palette.listItem);
    if (k == key::kEscape || k == key::kPgUp || k == key::kPgDn) break;
    switch (k) {
      case key::kEnter:
        EditAka(editor, ui, list);
        break;
      case key::kF1:
        ShowHelpWindow(ui, kAkaListHelp);
        break;
      case key::kUp:
        // One row up is kAkaColumns slots back; in the top row, slots 0 to 2, the key does
        // nothing.
        if (list.current >= 3) list.current -= 3;
        break;
      case key::kDown:
        // Slot 6 is the last one with a slot below it, 6 + 3 = 9. From 7 or 8 the step would run
        // past the end of the tables.
        if (list.current <= 6) list.current += 3;
        break;
      case key::kLeft:
        // Left and Right follow the slot order across rows, so Right on slot 2 goes to slot 3 at
        // the start of the next row.
        if (list.current > 0) --list.current;
        break;
      case key::kRight:
        if (list.current < kAkaSlots - 1) ++list.current;
        break;
      case key::kCtrlPgUp:
        list.current = 0;
        break;
      case key::kCtrlPgDn:
        list.current = kAkaSlots - 1;
        break;
      default:
        break;
    }
  }
  tui::CloseWindow(ui, list.window, 0x0F);
  return k;
}

}  // namespace editor
