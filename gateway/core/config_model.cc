/*
 * Finds the route for an address, the area for an echo tag, and whether a node is linked to an
 * area. Routes are scanned in order, while tags and links are answered from tables built on first
 * use and kept in cfg.cache. That cache is mutable, so the tag and link lookups write to it even
 * through a const Configuration, and threads sharing one need their own locking.
 */
#include "gateway/core/config_model.h"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace gateway {

bool RouteMatches(const RoutePattern& pattern, const FidoAddress& to) {
  switch (pattern.kind) {
    case RoutePattern::kAny:
      return true;
    case RoutePattern::kZone:
      return to.zone == pattern.zone;
    case RoutePattern::kNet:
      return to.zone == pattern.zone && to.net == pattern.net;
    case RoutePattern::kNode:
      return to.zone == pattern.zone && to.net == pattern.net && to.node == pattern.node;
  }
  return false;
}

// The result points into cfg.routes, so it holds only until that vector changes. A broad pattern
// such as 2:* listed before 2:5/1 takes 2:5/1 as well.
const RouteRecord* FindRoute(const Configuration& cfg, const FidoAddress& to) {
  for (const RouteRecord& route : cfg.routes) {
    for (const RoutePattern& pattern : route.patterns) {
      if (RouteMatches(pattern, to)) return &route;
    }
  }
  return nullptr;
}

struct ConfigLookups {
  std::size_t areas = 0;        // the table sizes they were made for
  std::size_t configured = 0;
  std::unordered_map<std::string, int> byTag;       // every area, the first of each tag
  std::unordered_map<std::string, int> configuredByTag;
  struct Links {
    std::size_t listed = 0;     // the node's areaList size they were made for
    std::vector<bool> numbers;  // by area number
  };
  std::vector<Links> links;     // by node
};

// Defined here because the unique_ptr member can delete ConfigLookups only where that type is
// complete.
LookupCache::LookupCache() = default;
LookupCache::~LookupCache() = default;
LookupCache::LookupCache(const LookupCache&) {}
LookupCache& LookupCache::operator=(const LookupCache&) {
  lookups.reset();
  return *this;
}

namespace {

// The clamp keeps the count within the table when areaCount exceeds the records present.
std::size_t ConfiguredCount(const Configuration& cfg) { return std::min<std::size_t>(cfg.areaCount, cfg.areas.size()); }

ConfigLookups& AreaLookups(const Configuration& cfg) {
  std::unique_ptr<ConfigLookups>& lookups = cfg.cache.lookups;
  if (!lookups) lookups = std::make_unique<ConfigLookups>();
  ConfigLookups& l = *lookups;
  if (l.areas != cfg.areas.size() || l.configured != ConfiguredCount(cfg) || (l.byTag.empty() && l.areas != 0)) {
    l.areas = cfg.areas.size();
    l.configured = ConfiguredCount(cfg);
    l.byTag.clear();
    l.configuredByTag.clear();
    for (std::size_t i = 0; i < cfg.areas.size(); ++i) {
      // emplace leaves an existing key alone, so a duplicate tag keeps its lowest index.
      l.byTag.emplace(cfg.areas[i].echoTag, int(i));
      if (i < l.configured) l.configuredByTag.emplace(cfg.areas[i].echoTag, int(i));
    }
  }
  return l;
}

// A hit is checked against the table, so that a tag changed in place is
// found again.
int Lookup(const Configuration& cfg, std::string_view tag, bool configuredOnly) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    ConfigLookups& l = AreaLookups(cfg);
    const auto& map = configuredOnly ? l.configuredByTag : l.byTag;
    const auto found = map.find(std::string(tag));
    if (found == map.end()) return -1;
    // The index is in range here, since AreaLookups has just matched the map to the table's size.
    if (cfg.areas[std::size_t(found->second)].echoTag == tag) return found->second;
    l.byTag.clear();   // made again
    // Zero differs from the size of a table that gave a hit, which forces the second attempt to
    // rebuild both maps.
    l.areas = 0;
  }
  return -1;
}

}  // namespace

// All areas, the pseudo-areas included; the first match wins.
int FindAreaByTag(const Configuration& cfg, std::string_view tag) { return Lookup(cfg, tag, false); }

int FindConfiguredArea(const Configuration& cfg, std::string_view tag) { return Lookup(cfg, tag, true); }

bool NodeLinked(const Configuration& cfg, std::size_t nodeIndex, int number) {
  if (nodeIndex >= cfg.nodes.size() || number < 0) return false;
  const NodeRecord& node = cfg.nodes[nodeIndex];
  std::unique_ptr<ConfigLookups>& lookups = cfg.cache.lookups;
  if (!lookups) lookups = std::make_unique<ConfigLookups>();
  if (lookups->links.size() != cfg.nodes.size()) lookups->links.assign(cfg.nodes.size(), {});
  ConfigLookups::Links& links = lookups->links[nodeIndex];
  if (links.listed != node.areaList.size() || (links.numbers.empty() && !node.areaList.empty())) {
    links.listed = node.areaList.size();
    // One element marks the table as built even if the list holds only negative numbers.
    links.numbers.assign(1, false);
    for (std::int16_t n : node.areaList) {
      if (n < 0) continue;
      // A list of 3 and 7 grows the table to 4, then 8 entries; 5 then reads false, and 9 fails
      // the size test below.
      if (std::size_t(n) >= links.numbers.size()) links.numbers.resize(std::size_t(n) + 1, false);
      links.numbers[std::size_t(n)] = true;
    }
  }
  return std::size_t(number) < links.numbers.size() && links.numbers[std::size_t(number)];
}

}  // namespace gateway
