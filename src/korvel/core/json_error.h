// JsonError: an error of the JSON reader or writer. Its text is the message,
// followed by " at line {} column {}" when it has a position (line 0: none).
#pragma once

#include <cstddef>
#include <string>

namespace korvel {

struct JsonError {
  std::string message;
  size_t line = 0;
  size_t column = 0;

  std::string to_string() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
  friend bool operator==(const JsonError&, const JsonError&) = default;
};

}  // namespace korvel
