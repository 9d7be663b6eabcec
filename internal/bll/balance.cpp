// Load balancing of a group's tables over its instances.
#include "internal/bll/balance.h"

namespace bll {

// Cuts the table list into adjoining ranges by integer division, so together they cover it without
// gap or overlap.
std::vector<TableRange> LoadBalance(size_t tables, size_t instances) {
  std::vector<TableRange> out;
  if (instances == 0) return out;
  out.reserve(instances);
  if (instances >= tables) {
    for (size_t i = 0; i < instances; ++i) {
      // Surplus instances get the empty range {tables, tables}, which keeps the result indexable
      // by instance.
      out.push_back(i < tables ? TableRange{i, i + 1} : TableRange{tables, tables});
    }
    return out;
  }
  const size_t share = tables / instances;
  for (size_t i = 0; i + 1 < instances; ++i) out.push_back({i * share, (i + 1) * share});
  out.push_back({(instances - 1) * share, tables});
  return out;
}

}  // namespace bll
