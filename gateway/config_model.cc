#include "gateway/config_model.h"

namespace gateway {

const FidoAddress& AddressTowards(const Configuration& cfg, const NodeRecord& node) {
  if (node.useAka != 0) {
    for (const AkaRecord& aka : cfg.akas) {
      if (aka.number == node.useAka) return aka.address;
    }
  }
  return cfg.origin;
}

// All areas, the pseudo-areas included; the first match wins.
int FindAreaByTag(const Configuration& cfg, std::string_view tag) {
  for (std::size_t i = 0; i < cfg.areas.size(); ++i) {
    if (cfg.areas[i].echoTag == tag) return int(i);
  }
  return -1;
}

}  // namespace gateway
