// YAML documents composed from libyaml's events, with YAML 1.2 core-schema
// scalar resolution. Unlike libyaml's own loader it refuses a mapping with
// two equal keys, never expands aliases (an alias stays an Alias node, so
// no document can grow by repetition) and bounds the nesting depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/result.h"

namespace korvel::parse {

struct YamlNode {
  enum class Kind : uint8_t { Null, Bool, Int, Float, Str, Seq, Map, Alias, Invalid };
  Kind kind = Kind::Null;
  bool boolean = false;
  int64_t integer = 0;
  // Str: the value. Float: the scalar's text as written. Alias: the anchor.
  std::string text;
  // Seq: the elements. Map: keys and values alternating, in document order.
  std::vector<YamlNode> items;
};

enum class YamlErrorKind : uint8_t { Syntax, DuplicateKey, TooDeep };

struct YamlError {
  YamlErrorKind kind;
  std::string message;
};

// Collections nested deeper than this are refused; a property value this
// deep can still be stored.
inline constexpr size_t kMaxYamlDepth = 32;

// Every document of the text. Core-schema resolution applies to untagged
// plain scalars: null ("", "~", null/Null/NULL), booleans (true/True/TRUE,
// false/False/FALSE), integers (decimal with optional sign, 0o octal, 0x
// hexadecimal; a decimal beyond 64 bits is a Float) and floats (decimal
// with fraction or exponent, .inf, .nan); every other scalar is a string.
// The tags !!str, !!null, !!bool, !!int and !!float force their kind (a
// text that does not fit is Invalid); the tag "!" forces a string; other
// tags are ignored.
Result<std::vector<YamlNode>, YamlError> compose_yaml(std::string_view text);

}  // namespace korvel::parse
