// What every operator of one query run shares: the snapshot, the
// parameters, the variable usage of the whole plan and the limits. Built
// once by the read entry and passed down by reference.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "korvel/core/read_context.h"
#include "korvel/query/eval/evaluate.h"
#include "korvel/query/plan/plan.h"
#include "korvel/query/value.h"

namespace korvel {

class Snapshot;
namespace walker {
class BuiltJoins;
}

using Rows = std::vector<Row>;

// How much of a relationship an expansion must read.
// EndsOnly: every edge, as Default gives them, for an expansion that binds
// neither the relationship nor a path, so nothing reads their properties.
enum class EdgeFetch : uint8_t { Default = 0, WithProperties = 1, PartnersOnly = 2, EndsOnly = 3 };

struct VariableUsage {
  NameSet value_variables;  // read by some expression (bare DELETE targets left out)
  NameSet all_variables;    // referenced at all

  // Expand targets whose every use the plan shows: the properties read
  // from them (empty: existence and labels only). Unlisted targets are read
  // whole.
  std::map<std::string, std::vector<std::string>, std::less<>> far_node_properties;

  static VariableUsage of(const plan::LogicalPlan& root);

  // The properties an expansion's far nodes need, or null for all of them.
  // The properties read from the nodes the plan's one search procedure
  // yields (empty: identity and labels only); absent when they are read
  // whole or the plan hides their uses.
  std::optional<std::vector<std::string>> search_node_properties;

  const std::vector<std::string>* far_properties(const plan::Expand& e) const {
    if (e.target_bound || e.path_variable) return nullptr;
    auto it = far_node_properties.find(e.target);
    return it == far_node_properties.end() ? nullptr : &it->second;
  }

  EdgeFetch relationship_mode(const std::optional<std::string>& rel, bool path_named) const {
    if (path_named) return EdgeFetch::WithProperties;
    if (!rel) return EdgeFetch::Default;
    if (value_variables.contains(*rel)) return EdgeFetch::WithProperties;
    if (all_variables.contains(*rel)) return EdgeFetch::PartnersOnly;
    return EdgeFetch::Default;
  }
};

struct ExecContext {
  const Snapshot& snapshot;
  const QueryParams& params;
  const VariableUsage& usage;
  const ReadContext* read = nullptr;
  // What the statement has deleted so far; null in reads and before any
  // DELETE, so that evaluation checks nothing.
  const DeletedEntities* deleted = nullptr;
  // Set while an apply runs its subquery per outer row: the hash joins that
  // the outer row probes keep their built sides here, read once for all rows.
  walker::BuiltJoins* built_joins = nullptr;
};

}  // namespace korvel
