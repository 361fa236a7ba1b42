/*
 * Turns environment variables into planner switches: an unset variable and an unrecognised word
 * both read as off, and from_environment sets only the two fields backed by a variable, leaving
 * the others at their defaults.
 */
#include "korvel/query/optimize/switches.h"

#include <cstdlib>
#include <string>

#include "korvel/core/env.h"

namespace korvel::optimize {

bool switch_value_on(std::string_view value) { return env::parse_word_switch(value).value_or(false); }

bool environment_switch_on(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && switch_value_on(v);
}

bool wcoj_enabled() { return environment_switch_on("KORVEL_WCOJ"); }
bool factorize_enabled() { return environment_switch_on("KORVEL_FACTORIZE"); }

OptimizerSwitches OptimizerSwitches::from_environment() {
  OptimizerSwitches s;
  s.wcoj = wcoj_enabled();
  s.factorize = factorize_enabled();
  return s;
}

}  // namespace korvel::optimize
