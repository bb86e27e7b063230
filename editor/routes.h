// ROUTE lines as the editor keeps them: the value as written, the node
// first, then the patterns. Here they are taken apart for the Routes
// screen, put together again, and checked the way marlock checks them when
// it reads MARLOCK.CFG, so that the screen refuses what marlock would refuse.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "editor/tables.h"

namespace editor {

// The widths of the Routes form's fields (the node as on the node form).
inline constexpr std::size_t kRouteNodeWidth = 16;
inline constexpr std::size_t kRoutePatternsWidth = 64;

struct RouteParts {
  std::string node;       // up to the first blank or tab
  std::string patterns;   // the rest, without blanks and tabs round it
};
RouteParts SplitRoute(std::string_view line);
// The node, a blank and the patterns.
std::string JoinRoute(std::string_view node, std::string_view patterns);

// The line, or, when its patterns do not fit the form's field, lines to the
// same node that share out the patterns in their order: netmail takes the
// same way by them, since the first pattern that matches wins.
std::vector<std::string> FitRoute(std::string_view line);

// Why marlock would refuse the route: a message box text (lines separated
// by ';'), empty when it takes it. Node and patterns as typed in the form;
// the node must be one address, not one of this system's (ORIGIN, AKAs).
std::string RouteError(const Editor& editor, std::string_view node, std::string_view patterns);
// The same for a line as read from MARLOCK.CFG, where a tab after the node
// is refused too.
std::string RouteLineError(const Editor& editor, std::string_view line);
// marlock reads a route to a node without a NODE line but warns about it:
// the warning's message box text, or empty.
std::string RouteWarning(const Editor& editor, std::string_view node);

}  // namespace editor
