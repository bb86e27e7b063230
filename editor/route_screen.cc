/*
 * Shows the netmail routes as a paged list and edits them in place in editor.routes, whose order
 * is the order of the rows. RouteList owns the loop: it redraws the list, reads a key and hands
 * over to EditRoute or DeleteRoute. A RouteListState carries the window, the current slot and the
 * page between them. While a form is open, editor.routes may hold empty strings that stand for new
 * or cleared routes; they are removed when it closes, so that indexes hold still in between.
 * Drawing goes to the selected window, so the list window must be selected before ShowRoutes is
 * called.
 */
#include "editor/route_screen.h"

#include <algorithm>
#include <optional>
#include <string>

#include "editor/routes.h"
#include "editor/screen_support.h"
#include "tui/form.h"
#include "tui/message_box.h"

namespace editor {
namespace {

namespace key = tui::key;

// Row kRoutePage + 1, just below the routes, holds the hint.
constexpr int kRoutePage = 16;            // rows of routes a page
constexpr std::size_t kRouteText = 76;    // characters of a row
constexpr std::uint8_t kCut = 0xAF;       // '>>' of code page 437: the row goes on
constexpr std::string_view kHint = " ENTER edit   Ins new route before   Del delete   F1 help";

constexpr HelpWindow kRouteListHelp = {5, 14, 9, 50,
    "\r\n Netmail for other systems goes to the node of\r\n the first route whose pattern matches it.\r\n"
    " ENTER edits a route, Ins puts a new one before\r\n the current one, Del deletes it. A route marked\r\n"
    " ! would be refused by Marlock."};
constexpr HelpWindow kRouteNodeHelp = {8, 20, 8, 48,
    "\r\n The node that takes the netmail, written as\r\n in Node declarations: ZZ:NNNN/SSSS or\r\n"
    " ZZ:NNNN/SSSS.PPPP. It should be declared too.\r\n\r\n Example: 2:250/7"};
constexpr HelpWindow kRoutePatternsHelp = {7, 20, 10, 46,
    "\r\n Addresses whose netmail goes to the node,\r\n separated by blanks: * (every address),\r\n"
    " 2:* (a zone), 2:250/* (a net) or 2:250/1\r\n (a node and its points). ESC leaves the\r\n"
    " route as it was.\r\n\r\n Example: 2:250/* 2:251/*"};

struct RouteListState {
  // EditRoute needs it to select the list again while its form lies on top.
  tui::TextWindow* window = nullptr;
  // A slot index, which may equal routes.size(): that is the blank slot after the last route.
  int current = 0;
  int page = 0;   // the first slot of the page shown
};

// The routes, then one blank slot for a new one, unless the last route is
// a new one being edited.
int SlotCount(const Editor& editor) {
  // Turning the blank slot into an empty route keeps the count: three routes give 4 slots, and so
  // do three routes and an empty one. The result is at least 1, even without routes.
  const bool blankLast = !editor.routes.empty() && editor.routes.back().empty();
  return int(editor.routes.size()) + (blankLast ? 0 : 1);
}

std::string RouteText(const Editor& editor, int slot) {
  std::string text;
  // The blank slot and an empty route both come out as a row of padding, which wipes what stood
  // there.
  if (slot < int(editor.routes.size()) && !editor.routes[std::size_t(slot)].empty()) {
    const std::string& line = editor.routes[std::size_t(slot)];
    const RouteParts parts = SplitRoute(line);
    // The first column is the mark, so the node starts in the second. The check runs at each
    // drawing, so marks follow changes to the routes.
    text = RouteLineError(editor, line).empty() ? " " : "!";
    text += parts.node;
    PadField(text, 1 + kRouteNodeWidth);
    text += " " + parts.patterns;
  }
  // Mark, node column and blank take 18 of the 76 characters, which leaves 58 for the patterns. A
  // route can thus fit the form's 64 and still be cut here, to 75 characters and the sign.
  if (text.size() > kRouteText) text = text.substr(0, kRouteText - 1) + char(kCut);
  PadField(text, kRouteText);
  return text;
}

void Show(tui::Ui& ui, int row, std::string_view text, std::uint8_t attribute) {
  ui.screen.SetAttribute(attribute);
  ui.screen.MoveCursor(2, row);
  ui.screen.Print(text);
}

void ShowRouteSlot(Editor& editor, tui::Ui& ui, const RouteListState& list, int slot, std::uint8_t attribute) {
  // Slot must lie on the page shown; the row is not checked.
  Show(ui, slot - list.page + 1, RouteText(editor, slot), attribute);
}

// The page of the current slot, drawn anew (lines move when routes come and
// go), with the current slot in listSelected.
void ShowRoutes(Editor& editor, tui::Ui& ui, RouteListState& list) {
  // A deletion or a dropped empty route can leave current past the end. SlotCount is at least 1,
  // so the upper bound is never below 0.
  list.current = std::clamp(list.current, 0, SlotCount(editor) - 1);
  // Rounds down to a multiple of 16: slot 37 is on the page that starts at 32.
  list.page = list.current / kRoutePage * kRoutePage;
  for (int k = 0; k < kRoutePage; ++k) {
    const int slot = list.page + k;
    if (slot < SlotCount(editor)) {
      ShowRouteSlot(editor, ui, list, slot, ui.palette.listItem);
    } else {
      Show(ui, k + 1, std::string(kRouteText, ' '), ui.palette.listWindow);
    }
  }
  Show(ui, kRoutePage + 1, kHint, ui.palette.listWindow);
  // Drawn after the loop, which has just painted this row in the normal colour.
  ShowRouteSlot(editor, ui, list, list.current, ui.palette.listSelected);
}

// Makes the current slot a route the form can hold: the blank slot becomes
// a new (empty) route, a route whose patterns are too long for the field is
// shared out over several. False, with the reason shown, when its node is
// too long for the field.
bool FitCurrentRoute(Editor& editor, tui::Ui& ui, int slot) {
  std::vector<std::string>& routes = editor.routes;
  // Only the blank slot has this index. From here on, routes[slot] exists.
  if (slot == int(routes.size())) routes.emplace_back();
  // A copy, since the erase below would destroy a string that was merely referred to.
  const std::string line = routes[std::size_t(slot)];
  if (SplitRoute(line).node.size() > kRouteNodeWidth) {
    tui::MessageBox(ui, "The node of this route is longer than;the form's field: change it in MARLOCK.CFG;"
                        "or delete the route with Del");
    return false;
  }
  const std::vector<std::string> lines = FitRoute(line);
  if (lines.size() > 1) {
    // The pieces take the place of the long route, so their order among the other routes is kept
    // and slot now holds the first piece.
    routes.erase(routes.begin() + slot);
    routes.insert(routes.begin() + slot, lines.begin(), lines.end());
    tui::MessageBox(ui, "The patterns of this route do not fit the form:;it becomes " +
                            std::to_string(lines.size()) + " routes to the same node, in the same order");
  }
  return true;
}

// New routes left empty and routes whose fields were cleared go.
void DropEmptyRoutes(Editor& editor) {
  std::erase_if(editor.routes, [](const std::string& line) { return line.empty(); });
}

void EditRoute(Editor& editor, tui::Ui& ui, RouteListState& list, bool inserting) {
  // On the blank slot current equals routes.size(), and the insertion becomes an append.
  if (inserting) editor.routes.insert(editor.routes.begin() + list.current, std::string());
  // This fails only for an existing route with a long node. A route just added is empty and fits,
  // so returning here leaves no new empty route behind.
  if (!FitCurrentRoute(editor, ui, list.current)) return;
  ShowRoutes(editor, ui, list);
  tui::TextWindow* window = OpenScreenWindow(ui, 16, 1, 6, 78, ui.palette.formWindow, " Edit ROUTE ");
  PutLabel(ui, "@Node", 2, 2);
  PutLabel(ui, "@Patterns", 2, 4);
  std::optional<tui::Form> form = tui::AllocateForm(2);
  // AbnormalExit throws, so form has a value below.
  if (!form) AbnormalExit(kExitMemory);
  TextField<kRouteNodeWidth> node;
  TextField<kRoutePatternsWidth> patterns;
  // Fills both fields from the current route. It runs at the start and after a move to another
  // route, but not after an error, which would overwrite what was typed.
  auto load = [&] {
    const RouteParts parts = SplitRoute(editor.routes[std::size_t(list.current)]);
    node.Set(parts.node);
    patterns.Set(parts.patterns);
  };
  load();
  int start = 0;
  for (;;) {
    tui::DefineTextField(*form, 0, 12, 2, node.Span(), "", key::AltLetter('N'), HelpAction(ui, kRouteNodeHelp));
    tui::DefineTextField(*form, 1, 12, 4, patterns.Span(), "", key::AltLetter('P'),
                         HelpAction(ui, kRoutePatternsHelp));
    const int k = tui::RunForm(ui, *form, 2, editor.insertMode, start);
    // Remembered so that the next round of the form starts in the field that was left last.
    start = tui::LastFormField(*form);
    if (k == key::kEscape) break;   // the route stays as it was
    std::string& line = editor.routes[std::size_t(list.current)];
    if (node.Blank() && patterns.Blank()) {
      // Erasing it at once would shift the routes behind it while PgUp and PgDn still step by
      // index.
      line.clear();   // deleted when the form closes
    } else {
      const std::string error = RouteError(editor, node.View(), patterns.View());
      if (!error.empty()) {
        tui::MessageBox(ui, error);
        continue;   // the form again, as typed
      }
      const std::string warning = RouteWarning(editor, node.View());
      if (!warning.empty()) tui::MessageBox(ui, warning);
      // A warning does not stop the route from being stored; an error above does.
      line = JoinRoute(node.Trimmed(), patterns.Trimmed());
    }
    if (k != key::kPgDn && k != key::kPgUp) break;
    // Counted after the line is stored. With three routes, filling in the blank slot 3 makes four
    // routes and 5 slots, so PgDn goes on to a fresh blank slot 4.
    const int count = SlotCount(editor);
    if (k == key::kPgDn) {
      list.current = list.current == count - 1 ? 0 : list.current + 1;
    } else {
      list.current = list.current == 0 ? count - 1 : list.current - 1;
    }
    // FitCurrentRoute may have split a route, so the list is redrawn under the form. ShowRoutes
    // prints into the selected window, hence the change there and back.
    tui::SelectWindow(ui, list.window);
    const bool fits = FitCurrentRoute(editor, ui, list.current);
    ShowRoutes(editor, ui, list);
    tui::SelectWindow(ui, window);
    // The route reached has a node too long for the field. The form closes, and the list stays on
    // that route.
    if (!fits) break;
    load();
  }
  tui::CloseWindow(ui, window, 0x0F);
  tui::FreeForm(form);
  // Also removes a new route left with ESC. Current may then be too large; RouteList calls
  // ShowRoutes next, which clamps it.
  DropEmptyRoutes(editor);
}

void DeleteRoute(Editor& editor, tui::Ui& ui, const RouteListState& list) {
  // The blank slot has no route to delete.
  if (list.current >= int(editor.routes.size())) return;
  const std::string node = SplitRoute(editor.routes[std::size_t(list.current)]).node;
  // Any answer but 1, the Yes button, keeps the route.
  if (tui::MessageBox(ui, "Delete the route to " + node.substr(0, 24) + "?", "Yes;No") == 1) {
    editor.routes.erase(editor.routes.begin() + list.current);
  }
}

}  // namespace

int RouteList(Editor& editor, tui::Ui& ui) {
  RouteListState list;
  list.window = OpenScreenWindow(ui, 3, 1, 18, 78, ui.palette.listWindow, " Netmail routes ");
  int k = 0;
  for (bool ended = false; !ended;) {
    ShowRoutes(editor, ui, list);
    k = tui::ReadKey(ui);
    // The row loses its highlight before the key is handled, while current still names it.
    ShowRouteSlot(editor, ui, list, list.current, ui.palette.listItem);
    // Used by the movement keys alone. Editing and deleting can change the count, and it is taken
    // anew in the next round.
    const int last = SlotCount(editor) - 1;
    int& slot = list.current;
    switch (k) {
      case key::kEnter:
        EditRoute(editor, ui, list, false);
        break;
      case key::kIns:
        EditRoute(editor, ui, list, true);
        break;
      case key::kDel:
        DeleteRoute(editor, ui, list);
        break;
      case key::kF1:
        ShowHelpWindow(ui, kRouteListHelp);
        break;
      case key::kUp:
      case key::kLeft:
        if (slot > 0) --slot;
        break;
      case key::kDown:
      case key::kRight:
        if (slot < last) ++slot;
        break;
      case key::kPgUp:
        // Ends the list only from the first slot. From slot 5, one PgUp goes to slot 0 and the
        // next one leaves the screen.
        if (slot == 0) {
          ended = true;
        } else {
          slot = std::max(0, slot - kRoutePage);
        }
        break;
      case key::kPgDn:
        // With last = 20, PgDn goes from 3 to 19, then to 20, and then ends the list.
        if (slot == last) {
          ended = true;
        } else {
          slot = std::min(last, slot + kRoutePage);
        }
        break;
      case key::kCtrlPgUp:
        slot = 0;
        break;
      case key::kCtrlPgDn:
        slot = last;
        break;
      case key::kEscape:
        ended = true;
        break;
      default:
        break;
    }
  }
  tui::CloseWindow(ui, list.window, 0x0F);
  // The key that ended the loop: ESC, PgUp on the first slot or PgDn on the last.
  return k;
}

}  // namespace editor
