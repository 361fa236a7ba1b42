// The two environment switches of planning and execution. A request reads
// them once and hands the same values to the optimiser and to the choice of
// executor, so a value changed mid-request can never plan a multiway join
// for the walker.
#pragma once

#include <optional>
#include <string_view>

namespace korvel::optimize {

// On for "1", "on", "yes" or "true" after trimming Unicode white space and
// lower-casing ASCII letters; off for anything else, invalid UTF-8 included.
bool switch_value_on(std::string_view value);
// Reads the variable now; absent means off.
bool environment_switch_on(const char* name);

// KORVEL_WCOJ, read at the call.
bool wcoj_enabled();
// KORVEL_FACTORIZE, read at the call; also selects the factorised executor.
bool factorize_enabled();

struct OptimizerSwitches {
  bool wcoj = false;
  bool factorize = false;
  // Off only where a test holds grouped hops to the direction written, to
  // reach the operators that run them so.
  bool reverse_grouped_hops = true;
  // Off only where a test holds hop chains to the start written.
  bool chain_starts = true;
  // Multiway joins need both: only the factorised executor runs them.
  bool multiway_joins() const { return wcoj && factorize; }
  // Both variables, read now.
  static OptimizerSwitches from_environment();
};

}  // namespace korvel::optimize
