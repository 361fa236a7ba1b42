// A small, bounded JSON document reader for the answers of the GCS JSON API
// and the OAuth token endpoint (objects, listings, errors, tokens, service
// account files). Numbers keep their text; depth and value count are capped.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvel/core/result.h"

namespace korvel::cloud {

struct JsonValue {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  std::string text;  // String: the decoded text; Number: the literal
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;

  // The member so named (the last one when repeated), or nullptr.
  const JsonValue* get(std::string_view key) const;
  // The member's text when it is a string or a number.
  std::optional<std::string> get_text(std::string_view key) const;
};

struct JsonLimits {
  size_t max_depth = 32;
  size_t max_values = 500000;
};

Result<JsonValue, std::string> parse_json(std::string_view document, JsonLimits limits = {});

// A JSON string literal, quotes included.
std::string json_quote(std::string_view text);

}  // namespace korvel::cloud
