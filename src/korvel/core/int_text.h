// Decimal text of an integer, appended in place (no temporary string).
#pragma once

#include <charconv>
#include <string>

namespace korvel {

template <class Int>
void append_int(std::string& out, Int v) {
  char buf[24];  // room for any 64-bit value and its sign
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace korvel
