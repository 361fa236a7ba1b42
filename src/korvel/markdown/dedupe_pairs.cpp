/*
 * Compacts a vector of node pairs in place, with a hash set of the pairs met so far deciding what
 * stays.
 */
#include "korvel/markdown/dedupe_pairs.h"

#include <unordered_set>

#include "korvel/core/keyed_hash.h"

namespace korvel::parse {

void dedupe_pairs(std::vector<NodePair>& pairs) {
  std::unordered_set<NodePair, KeyedHash> seen;
  seen.reserve(pairs.size());
  size_t kept = 0;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (seen.insert(pairs[i]).second) pairs[kept++] = pairs[i];
  }
  pairs.resize(kept);
}

}  // namespace korvel::parse
