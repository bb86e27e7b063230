/*
 * Answers lookups on the loaded configuration: which of our addresses a node sees, which route a
 * destination takes and which area has a tag. Lists are searched in order and the first match
 * wins.
 */
#include "gateway/config_model.h"

namespace gateway {

const FidoAddress& AddressTowards(const Configuration& cfg, const NodeRecord& node) {
  // 0 means no AKA is chosen; a number that no AKA has also falls back to the origin address.
  if (node.useAka != 0) {
    for (const AkaRecord& aka : cfg.akas) {
      if (aka.number == node.useAka) return aka.address;
    }
  }
  return cfg.origin;
}

bool RouteMatches(const RoutePattern& pattern, const FidoAddress& to) {
  switch (pattern.kind) {
    case RoutePattern::kAny:
      return true;
    case RoutePattern::kZone:
      return to.zone == pattern.zone;
    case RoutePattern::kNet:
      return to.zone == pattern.zone && to.net == pattern.net;
    // The point isn't compared, so a node pattern covers its points too.
    case RoutePattern::kNode:
      return to.zone == pattern.zone && to.net == pattern.net && to.node == pattern.node;
  }
  return false;
}

const RouteRecord* FindRoute(const Configuration& cfg, const FidoAddress& to) {
  for (const RouteRecord& route : cfg.routes) {
    for (const RoutePattern& pattern : route.patterns) {
      if (RouteMatches(pattern, to)) return &route;
    }
  }
  return nullptr;
}

// All areas, the pseudo-areas included; the first match wins.
int FindAreaByTag(const Configuration& cfg, std::string_view tag) {
  for (std::size_t i = 0; i < cfg.areas.size(); ++i) {
    if (cfg.areas[i].echoTag == tag) return int(i);
  }
  return -1;
}

}  // namespace gateway
