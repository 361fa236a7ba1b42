// The =~ operator over PCRE2. Patterns come from query text and parameters,
// so every match runs under a backtracking budget: a pattern that would
// backtrack exponentially fails with an error instead of hanging the query.
#include <memory>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "korvel/query/eval/operators.h"

namespace korvel {

namespace {

// Budgets of one match: calls of the matcher's inner loop (backtracking
// points), nesting of backtracking frames, and the frames' heap in KiB.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 100'000;
constexpr uint32_t kHeapLimitKiB = 64 * 1024;

struct CodeFree {
  void operator()(pcre2_code* p) const { pcre2_code_free(p); }
};
struct MatchContextFree {
  void operator()(pcre2_match_context* p) const { pcre2_match_context_free(p); }
};
struct MatchDataFree {
  void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
};

std::string engine_message(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

EvalError pattern_error(std::string_view head, const std::string& pattern, int code, Span span) {
  std::string message(head);
  message += " `";
  message += pattern;
  message += "`: ";
  message += engine_message(code);
  return EvalError{std::move(message), span};
}

}  // namespace

Result<RuntimeValue, EvalError> pattern_full_match(const RuntimeValue& left,
                                                   const RuntimeValue& right, Span span) {
  const auto* text = left.get_if<std::string>();
  const auto* pattern = right.get_if<std::string>();
  if (text == nullptr || pattern == nullptr) return RuntimeValue();

  // The wrapping makes a match cover the whole text; with DOLLAR_ENDONLY a
  // `$` never matches before a final line feed.
  const std::string wrapped = "^(?:" + *pattern + ")$";
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  std::unique_ptr<pcre2_code, CodeFree> code(pcre2_compile(
      reinterpret_cast<PCRE2_SPTR>(wrapped.data()), wrapped.size(),
      PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY | PCRE2_MATCH_INVALID_UTF |
          PCRE2_NEVER_BACKSLASH_C,
      &error_code, &error_offset, nullptr));
  if (!code) return unexpected(pattern_error("invalid regular expression", *pattern, error_code, span));

  std::unique_ptr<pcre2_match_context, MatchContextFree> context(pcre2_match_context_create(nullptr));
  std::unique_ptr<pcre2_match_data, MatchDataFree> data(
      pcre2_match_data_create_from_pattern(code.get(), nullptr));
  if (!context || !data) throw std::bad_alloc();
  pcre2_set_match_limit(context.get(), kMatchLimit);
  pcre2_set_depth_limit(context.get(), kDepthLimit);
  pcre2_set_heap_limit(context.get(), kHeapLimitKiB);

  const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text->data()), text->size(),
                             0, 0, data.get(), context.get());
  if (rc >= 0) return RuntimeValue(true);
  if (rc == PCRE2_ERROR_NOMATCH) return RuntimeValue(false);
  return unexpected(pattern_error("regular expression", *pattern, rc, span));
}

}  // namespace korvel
