// Pattern: a PCRE2 regular expression compiled for UTF-8 text with Unicode
// classes. Every match runs under a match limit and a depth limit, so no
// subject can make a scan run away; a scan that hits a limit ends early.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "korvel/core/result.h"

namespace korvel::parse {

class Pattern {
 public:
  // "^" matches only at the start of the subject (no multi-line mode);
  // invalid UTF-8 in a subject never matches. The error is PCRE2's message
  // with the offset in the source.
  static Result<Pattern, std::string> compile(std::string_view source);

  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;
  ~Pattern();

  // Walks the matches of one subject left to right, without overlap.
  class Scan {
   public:
    Scan(Scan&&) noexcept;
    ~Scan();
    // Moves to the next match; false at the end (or at a limit).
    bool next();
    // Group i of the current match (0 = the whole match); nullopt when the
    // group took no part in it.
    std::optional<std::string_view> group(size_t i) const;

   private:
    friend class Pattern;
    struct State;
    explicit Scan(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
  };

  // The subject must outlive the scan.
  Scan scan(std::string_view subject) const;

 private:
  struct Code;
  explicit Pattern(std::unique_ptr<Code> code);
  std::unique_ptr<Code> code_;
};

}  // namespace korvel::parse
