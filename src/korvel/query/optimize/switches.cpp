#include "korvel/query/optimize/switches.h"

#include <cstdlib>
#include <string>

#include "korvel/core/ascii_text.h"
#include "korvel/core/utf8.h"

namespace korvel::optimize {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool switch_value_on(std::string_view value) {
  if (!utf8::is_valid(value)) return false;
  size_t begin = 0;
  while (begin < value.size()) {
    const utf8::Decoded d = utf8::decode(value, begin);
    if (!is_white_space(d.cp)) break;
    begin += d.len;
  }
  size_t end = begin;
  size_t content_end = begin;
  while (end < value.size()) {
    const utf8::Decoded d = utf8::decode(value, end);
    end += d.len;
    if (!is_white_space(d.cp)) content_end = end;
  }
  const std::string v = ascii_lower(value.substr(begin, content_end - begin));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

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
