// The Netmail routes list with its Edit ROUTE form, driven by scripted keys
// on a headless screen: routes shown in their order, added, inserted,
// changed and deleted, and what marlock would refuse refused with its reason.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "editor/route_screen.h"
#include "editor/routes.h"
#include "tests/editor/editor_screen_fixture.h"

namespace screen_testing {
namespace {

// Where the list shows slot k of its first page, and the form's fields.
int RouteRow(int k) { return 4 + k; }
constexpr int kRouteColumn = 3;
constexpr int kNodeFieldRow = 18;
constexpr int kPatternsFieldRow = 20;
constexpr int kFieldColumn = 13;

std::string RouteRowText(const std::string& mark, const std::string& node, const std::string& patterns) {
  std::string node_column = node;
  node_column.resize(16, ' ');
  std::string text = mark + node_column + " " + patterns;
  text.resize(76, ' ');
  return text;
}

// Whether any row of the frame holds text.
bool Says(const Frame& f, const std::string& text) {
  for (int r = 1; r <= 25; ++r) {
    if (f.Text(r, 1, 80).find(text) != std::string::npos) return true;
  }
  return false;
}

class RouteScreenTest : public EditorScreenTest {
 protected:
  RouteScreenTest() {
    editor.settings.originText.Set("2:250/5");
    SetAka(0, 1, "2:250/9");
    editor.nodes[0].addressText.Set("2:250/7");
    editor.nodes[0].declared = 1;
    editor.nodes[1].addressText.Set("2:250/8");
    editor.nodes[1].declared = 1;
    editor.routes = {"2:250/7 2:250/* 2:251/*", "2:250/8 *"};
  }
  // Whether some screen shown while the keys were read said text.
  bool Said(const std::string& text) const {
    for (const Frame& f : screen.Frames()) {
      if (Says(f, text)) return true;
    }
    return false;
  }
  std::vector<std::string> Routes() const { return editor.routes; }
};

TEST_F(RouteScreenTest, ListShowsTheRoutesInTheirOrderThenABlankSlot) {
  editor.routes.push_back("2:250/7\t1:*");   // marlock takes only a blank after the node
  Keys({key::kCtrlPgDn, key::kEscape});
  EXPECT_EQ(editor::RouteList(editor, ui), key::kEscape);
  const Frame& f = At(0);
  EXPECT_TRUE(ShowsWindow(f, 3, 1, 18, 78, " Netmail routes "));
  EXPECT_EQ(f.Text(RouteRow(0), kRouteColumn, 76), RouteRowText(" ", "2:250/7", "2:250/* 2:251/*"));
  EXPECT_EQ(f.Text(RouteRow(1), kRouteColumn, 76), RouteRowText(" ", "2:250/8", "*"));
  EXPECT_EQ(f.Text(RouteRow(2), kRouteColumn, 76), RouteRowText("!", "2:250/7", "1:*"));
  EXPECT_EQ(f.Text(RouteRow(3), kRouteColumn, 76), std::string(76, ' ')) << "the slot for a new route";
  EXPECT_EQ(Attributes(f, RouteRow(0), kRouteColumn, 76), std::vector<std::uint8_t>(76, 0x1F));
  EXPECT_EQ(Attributes(f, RouteRow(3), kRouteColumn, 76), std::vector<std::uint8_t>(76, 0x30));
  EXPECT_EQ(Attributes(f, RouteRow(4), kRouteColumn, 76), std::vector<std::uint8_t>(76, 0x7F)) << "no slot";
  EXPECT_TRUE(Says(f, "ENTER edit   Ins new route before   Del delete   F1 help"));
  EXPECT_EQ(Attributes(At(1), RouteRow(3), kRouteColumn, 76), std::vector<std::uint8_t>(76, 0x1F))
      << "Ctrl-PgDn: the blank slot";
}

TEST_F(RouteScreenTest, ListKeysAndTheKeysThatEndIt) {
  for (int i = 0; i < 30; ++i) editor.routes.push_back("2:250/8 1:" + std::to_string(i + 1) + "/*");
  struct Case {
    std::vector<int> keys;
    int slot;   // selected when the last key was read
  };
  const std::vector<Case> cases = {
      {{key::kDown, key::kRight}, 2},
      {{key::kDown, key::kUp, key::kLeft}, 0},
      {{key::kPgDn}, 16},
      {{key::kPgDn, key::kPgDn}, 32},        // 32 routes: the blank slot is 32
      {{key::kCtrlPgDn, key::kDown}, 32},
      {{key::kCtrlPgDn, key::kPgUp}, 16},
      {{key::kPgDn, key::kPgUp}, 0},
  };
  for (const Case& c : cases) {
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    for (int k : c.keys) s.QueueKey(k);
    s.QueueKey(key::kEscape);
    EXPECT_EQ(editor::RouteList(editor, u), key::kEscape);
    const Frame& f = s.Frames().back();
    const int page = c.slot / 16 * 16;
    EXPECT_EQ(f.CellAt(RouteRow(c.slot - page), kRouteColumn).attribute, 0x1F) << c.keys.size() << " keys";
  }
  for (auto [keys, ending] : std::vector<std::pair<std::vector<int>, int>>{
           {{key::kPgUp}, key::kPgUp}, {{key::kCtrlPgDn, key::kPgDn}, key::kPgDn}}) {
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    for (int k : keys) s.QueueKey(k);
    EXPECT_EQ(editor::RouteList(editor, u), ending);
    EXPECT_EQ(s.PendingKeys(), 0u);
  }
}

TEST_F(RouteScreenTest, NewRouteOnTheBlankSlotAndInsBeforeTheCurrentOne) {
  Keys({key::kCtrlPgDn, key::kEnter});
  Type("2:250/8");
  Keys({key::kTab});
  Type("3:*");
  Keys({key::kEnter,                     // the last field: saved
        key::kCtrlPgUp, key::kDown, key::kIns});
  Type("250/7");
  Keys({key::kTab});
  Type("1:100/1 2:252/*");
  Keys({key::kEnter, key::kIns, key::kEscape,   // a new route left at once is none
        key::kEscape});
  editor::RouteList(editor, ui);
  EXPECT_EQ(Routes(), (std::vector<std::string>{"2:250/7 2:250/* 2:251/*", "250/7 1:100/1 2:252/*", "2:250/8 *",
                                                "2:250/8 3:*"}));
  const Frame& form = At(2);
  EXPECT_TRUE(ShowsWindow(form, 16, 1, 6, 78, " Edit ROUTE "));
  EXPECT_EQ(form.Text(kNodeFieldRow, 3, 4), "Node");
  EXPECT_EQ(form.Text(kPatternsFieldRow, 3, 8), "Patterns");
  EXPECT_EQ(Attributes(form, kNodeFieldRow, kFieldColumn, 16), std::vector<std::uint8_t>(16, 0x1F));
  EXPECT_EQ(Attributes(form, kPatternsFieldRow, kFieldColumn, 64), std::vector<std::uint8_t>(64, 0x30));
  EXPECT_EQ(Last().Text(RouteRow(1), kRouteColumn, 76), RouteRowText(" ", "250/7", "1:100/1 2:252/*"));
}

TEST_F(RouteScreenTest, ChangeAndDeleteARoute) {
  // The patterns of the first route changed; ESC in the form keeps the
  // route as it was.
  Keys({key::kEnter, key::kTab, key::kCtrlY});
  Type("2:*");
  Keys({key::kEnter, key::kDown, key::kEnter, key::kCtrlY});
  Type("2:260/1");
  Keys({key::kEscape, key::kEscape});
  editor::RouteList(editor, ui);
  EXPECT_EQ(Routes(), (std::vector<std::string>{"2:250/7 2:*", "2:250/8 *"}));

  struct Case {
    std::vector<int> keys;
    std::vector<std::string> routes;
  };
  const std::vector<Case> cases = {
      {{key::kDel, 'y'}, {"2:250/8 *"}},
      {{key::kDel, 'n'}, {"2:250/7 2:*", "2:250/8 *"}},
      {{key::kDel, key::kEscape}, {"2:250/7 2:*", "2:250/8 *"}},
      {{key::kCtrlPgDn, key::kDel}, {"2:250/7 2:*", "2:250/8 *"}},   // the blank slot: nothing to delete
      // Both fields cleared, as a node's address is.
      {{key::kDown, key::kEnter, key::kCtrlY, key::kTab, key::kCtrlY, key::kEnter}, {"2:250/7 2:*"}},
  };
  const std::vector<std::string> before = editor.routes;
  for (const Case& c : cases) {
    editor.routes = before;
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    for (int k : c.keys) s.QueueKey(k);
    s.QueueKey(key::kEscape);
    editor::RouteList(editor, u);
    EXPECT_EQ(Routes(), c.routes) << c.keys.size() << " keys";
    EXPECT_EQ(s.PendingKeys(), 0u);
  }
  platform::HeadlessScreen s;
  tui::Ui u(s, tui::kColourPalette);
  s.QueueKeys({key::kDel, 'n', key::kEscape});
  editor::RouteList(editor, u);
  EXPECT_TRUE(Says(s.Frames()[1], "Delete the route to 2:250/7?"));
}

// What marlock refuses when it reads MARLOCK.CFG is refused on the screen,
// with the reason; the form comes back with what was typed, and ESC leaves
// the routes as they were.
TEST_F(RouteScreenTest, RefusedRoutesSayWhy) {
  struct Case {
    std::string node, patterns;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"2:250/6", "2:x", "Pattern 2:x is not one of"},
      {"2:250/6", "250/*", "Pattern 250/* is not one of"},
      {"2:250/6", "1:* 2:250/7.1", "Pattern 2:250/7.1 is not one of"},
      {"2:250/6", "2;*", "Pattern 2,* is not one of"},
      {"2:250", "*", "Node 2:250 is not an address:"},
      {"2:250/6 1:*", "*", "Node 2:250/6 1:* is not an address:"},
      {"", "*", "A route needs the node"},
      {"2:250/6", "", "A route needs at least one pattern:"},
      {"2:250/5", "*", "Node 2:250/5 is an address of this system:"},
      {"250/5", "*", "Node 250/5 is an address of this system:"},
      {"2:250/9", "*", "Node 2:250/9 is an address of this system:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.node + " " + c.patterns);
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    s.QueueKeys({key::kCtrlPgDn, key::kEnter});
    s.QueueText(c.node);
    s.QueueKey(key::kTab);
    s.QueueText(c.patterns);
    s.QueueKeys({key::kEnter, key::kEnter, key::kEscape, key::kEscape});
    const std::vector<std::string> before = editor.routes;
    editor::RouteList(editor, u);
    EXPECT_EQ(editor.routes, before);
    EXPECT_EQ(s.PendingKeys(), 0u);
    const auto& frames = s.Frames();
    const std::size_t box = 2 + c.node.size() + 1 + c.patterns.size() + 1;
    ASSERT_GT(frames.size(), box + 1);
    EXPECT_TRUE(Says(frames[box], c.says)) << frames[box].Text(11, 1, 80);
    // OK, and the form again as typed.
    std::string node = c.node;
    node.resize(16, ' ');
    EXPECT_EQ(frames[box + 1].Text(kNodeFieldRow, kFieldColumn, 16), node);
  }
}

TEST_F(RouteScreenTest, RouteToAPointOfThisSystemOrAnUndeclaredNodeIsTakenWithAWarning) {
  Keys({key::kCtrlPgDn, key::kEnter});
  Type("2:250/5.1");
  Keys({key::kTab});
  Type("2:250/5");
  Keys({key::kEnter, key::kEnter, key::kEscape});
  editor::RouteList(editor, ui);
  EXPECT_EQ(editor.routes.back(), "2:250/5.1 2:250/5");
  EXPECT_TRUE(Said("Node 2:250/5.1 has no Node declaration:"));
  EXPECT_EQ(screen.PendingKeys(), 0u);
}

TEST_F(RouteScreenTest, PgDnAndPgUpInTheFormSaveAndMoveToTheNeighbour) {
  Keys({key::kEnter, key::kTab, key::kCtrlY});
  Type("2:252/*");
  Keys({key::kPgDn});                  // saved; on to the second route, in the same field
  Keys({key::kCtrlY});
  Type("1:*");
  Keys({key::kPgDn, Alt('N')});        // saved; on to the blank slot
  Type("2:250/8");
  Keys({key::kTab});
  Type("*");
  Keys({key::kPgDn,                    // saved as a third route; on to a new blank one
        key::kPgUp,                    // back to the third
        key::kEscape, key::kEscape});
  editor::RouteList(editor, ui);
  EXPECT_EQ(Routes(), (std::vector<std::string>{"2:250/7 2:252/*", "2:250/8 1:*", "2:250/8 *"}));
  EXPECT_EQ(Last().Text(RouteRow(2), kRouteColumn, 76), RouteRowText(" ", "2:250/8", "*"));
}

// A line written with more patterns than the form's field holds is shared
// out over routes to the same node, which take netmail the same way.
TEST_F(RouteScreenTest, RouteLongerThanTheFieldBecomesSeveralRoutes) {
  std::string patterns;
  for (int net = 100; net < 115; ++net) patterns += (patterns.empty() ? "" : " ") + ("2:" + std::to_string(net) + "/*");
  editor.routes = {"2:250/7 " + patterns, "2:250/8 *"};
  const std::vector<std::string> fitted = editor::FitRoute(editor.routes[0]);
  ASSERT_EQ(fitted.size(), 2u);
  EXPECT_EQ(fitted[0], "2:250/7 " + patterns.substr(0, 63));   // eight patterns
  EXPECT_EQ(fitted[1], "2:250/7 " + patterns.substr(64));
  Keys({key::kEnter, key::kEnter, key::kEscape, key::kEscape});
  editor::RouteList(editor, ui);
  EXPECT_TRUE(Says(At(1), "it becomes 2 routes to the same node, in the same order"));
  EXPECT_EQ(At(2).Text(kPatternsFieldRow, kFieldColumn, 64), patterns.substr(0, 63) + " ");
  EXPECT_EQ(Routes(), (std::vector<std::string>{fitted[0], fitted[1], "2:250/8 *"}));
  EXPECT_EQ(screen.PendingKeys(), 0u);
}

TEST_F(RouteScreenTest, Help) {
  struct Case {
    std::vector<int> keys;
    int top, left, height, width;
    int row;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{key::kF1}, 5, 14, 9, 50, 2, " Netmail for other systems goes to the node of"},
      {{key::kEnter, key::kF1}, 8, 20, 8, 48, 6, " Example: 2:250/7"},
      {{key::kEnter, key::kTab, key::kF1}, 7, 20, 10, 46, 6, " route as it was."},
  };
  for (const Case& c : cases) {
    platform::HeadlessScreen s;
    tui::Ui u(s, tui::kColourPalette);
    for (int k : c.keys) s.QueueKey(k);
    s.QueueKeys({key::kSpace, key::kEscape, key::kEscape, key::kEscape});
    editor::RouteList(editor, u);
    const Frame& f = s.Frames()[c.keys.size()];
    EXPECT_TRUE(ShowsWindow(f, c.top, c.left, c.height, c.width, " Help ")) << c.keys.size();
    EXPECT_EQ(f.Text(c.top + c.row, c.left + 1, int(c.line.size())), c.line);
  }
}

}  // namespace
}  // namespace screen_testing
