/*
 * Reserves once for the case without self-loops, then moves the kept views over, so `first`
 * reallocates at most once.
 */
#include "korvel/query/exec/collect_expand_edges.h"

namespace korvel::walker {

void collect_expand_edges(std::vector<EdgeView>& first, std::vector<EdgeView>&& second) {
  first.reserve(first.size() + second.size());
  for (EdgeView& v : second) {
    if (v.src != v.dst) first.push_back(std::move(v));
  }
  second.clear();
}

}  // namespace korvel::walker
