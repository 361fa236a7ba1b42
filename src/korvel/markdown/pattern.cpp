/*
 * Wraps PCRE2 in two owning handles: a Pattern holds the compiled code and a match context with
 * the limits, a Scan holds the match data and the position in one subject. compile builds the
 * Code, scan makes a State that borrows it, and next and group then walk the matches. A Scan must
 * not outlive the compiled code, which it reaches through a raw pointer.
 */
#include "korvel/markdown/pattern.h"

// Must come before pcre2.h, which uses it to map the unsuffixed names to the 8-bit library.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "korvel/core/utf8.h"

namespace korvel::parse {

namespace {

// Far above what a note's patterns need per match, low enough that a
// hostile subject costs at most a fraction of a second per match attempt.
constexpr uint32_t kMatchLimit = 10'000'000;
constexpr uint32_t kDepthLimit = 10'000;

}  // namespace

struct Pattern::Code {
  // Both pointers start null and PCRE2's free functions accept null, so a Code that compile gives
  // up on halfway can still be destroyed.
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  ~Code() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

struct Pattern::Scan::State {
  // Points at the heap object, not at the Pattern, so moving the Pattern to a new owner leaves a
  // running scan valid.
  const Code* code;
  std::string_view subject;
  pcre2_match_data* data = nullptr;
  size_t offset = 0;
  bool done = false;
  bool matched = false;
  ~State() { pcre2_match_data_free(data); }
};

Result<Pattern, std::string> Pattern::compile(std::string_view source) {
  auto code = std::make_unique<Code>();
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(source.data()), source.size(),
                             PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error,
                             &error_offset, nullptr);
  if (code->code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return unexpected(std::string(reinterpret_cast<const char*>(message)) + " at offset " +
                      std::to_string(error_offset));
  }
  // The interpreter is the fallback where JIT is unavailable.
  pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE);
  code->context = pcre2_match_context_create(nullptr);
  if (code->context == nullptr) return unexpected(std::string("out of memory"));
  pcre2_set_match_limit(code->context, kMatchLimit);
  pcre2_set_depth_limit(code->context, kDepthLimit);
  return Pattern(std::move(code));
}

Pattern::Pattern(std::unique_ptr<Code> code) : code_(std::move(code)) {}
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;
Pattern::~Pattern() = default;

Pattern::Scan::Scan(std::unique_ptr<State> state) : state_(std::move(state)) {}
Pattern::Scan::Scan(Scan&&) noexcept = default;
Pattern::Scan::~Scan() = default;

Pattern::Scan Pattern::scan(std::string_view subject) const {
  auto state = std::make_unique<Scan::State>();
  state->code = code_.get();
  state->subject = subject;
  state->data = pcre2_match_data_create_from_pattern(code_->code, nullptr);
  // Without match data the scan simply yields no matches.
  if (state->data == nullptr) state->done = true;
  return Scan(std::move(state));
}

bool Pattern::Scan::next() {
  State& s = *state_;
  s.matched = false;
  // An offset equal to the size is still tried, because an empty match can lie at the very end.
  if (s.done || s.offset > s.subject.size()) return false;
  // The whole subject is passed with an offset, not a shortened view, so "^" and lookbehind still
  // see the real start.
  const int rc = pcre2_match(s.code->code, reinterpret_cast<PCRE2_SPTR>(s.subject.data()),
                             s.subject.size(), s.offset, 0, s.data, s.code->context);
  // No match, an exceeded limit and any other error all end the scan for good.
  if (rc < 0) {
    s.done = true;
    return false;
  }
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.data);
  size_t end = ov[1];
  if (end == ov[0]) {
    // An empty match would repeat forever: step over one character.
    if (end >= s.subject.size()) {
      s.done = true;
    } else {
      // The step is a whole character: after an empty match before a two-byte character the offset
      // grows by 2, never landing inside it.
      end += utf8::decode(s.subject, end).len;
    }
  }
  s.offset = end;
  s.matched = true;
  return true;
}

std::optional<std::string_view> Pattern::Scan::group(size_t i) const {
  const State& s = *state_;
  if (!s.matched || i >= pcre2_get_ovector_count(s.data)) return std::nullopt;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.data);
  if (ov[2 * i] == PCRE2_UNSET) return std::nullopt;
  // The view points into the subject, so it stays usable after next() moves on.
  return s.subject.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]);
}

}  // namespace korvel::parse
