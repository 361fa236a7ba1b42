// str_cat: builds a message from text pieces and integers (the toolchain's
// standard library has no std::format).
#pragma once

#include <concepts>
#include <string>
#include <string_view>

namespace korvel {
namespace str_cat_detail {

inline void append(std::string& out, std::string_view s) { out += s; }
inline void append(std::string& out, char c) { out += c; }
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void append(std::string& out, T v) {
  out += std::to_string(v);
}

}  // namespace str_cat_detail

template <class... Args>
std::string str_cat(const Args&... args) {
  std::string out;
  (str_cat_detail::append(out, args), ...);
  return out;
}

}  // namespace korvel
