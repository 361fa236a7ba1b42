// Helpers of the procedure tests: a graph committed (and optionally
// flushed) through a writer session, CALL queries run through parse,
// lowering and both executors, with node ids shown as n<number>.
#pragma once

#include <string>

#include "../exec/query_table.h"

namespace korvel::exec_testing {

inline PropertyMap props(std::initializer_list<std::pair<const std::string, PropertyValue>> list) {
  return PropertyMap(list);
}

// Replaces every id of node_n(1..max_n) in `text` by "n<number>".
inline std::string named_ids(std::string text, uint64_t max_n) {
  for (uint64_t n = 1; n <= max_n; ++n) {
    const std::string id = node_n(n).to_string();
    for (size_t at = text.find(id); at != std::string::npos; at = text.find(id)) {
      text.replace(at, id.size(), "n" + std::to_string(n));
    }
  }
  return text;
}

// The query on the walker and the factorised executor; both must agree.
inline std::string call(const Snapshot& snapshot, const std::string& query,
                        const QueryParams& params = {}, const QueryLimits& limits = {},
                        uint64_t max_n = 64) {
  std::string walker = run_query(query, snapshot, params, false, true, limits);
  std::string factorised = run_query(query, snapshot, params, true, true, limits);
  EXPECT_EQ(walker, factorised) << query;
  return named_ids(walker, max_n);
}

}  // namespace korvel::exec_testing
