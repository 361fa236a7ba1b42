// Text and list members of the built-in catalogue. Positions and lengths
// count Unicode scalar values; texts are cut at character boundaries found
// by stepping through the UTF-8, so the bytes of every kept character are
// copied unchanged.
#include <algorithm>
#include <climits>
#include <memory>

#include <unicode/ucasemap.h>

#include "korvel/core/utf8.h"
#include "korvel/query/eval/builtin_functions.h"

namespace korvel::builtin {

namespace {

// A list longer than this is refused: the whole list is built at once, and
// nothing else bounds its size.
constexpr uint64_t kMaxRangeElements = 10'000'000;

constexpr std::string_view kSubstringSignature = "substring(string, start[, length])";

// Dereferences the lookup without a check, so the caller must already have established that `v`
// holds a text. The view points into `v` and must not outlive it or any change to it.
std::string_view text_of(const RuntimeValue& v) { return *v.get_if<std::string>(); }

// Byte offset of the character at `index`, or the text's size when it has
// no more characters.
size_t byte_offset(std::string_view text, uint64_t index) {
  // Stepping stops at the end of the text, so the result never exceeds text.size() and can go
  // straight to substr, which throws beyond that. For "aéb", whose é takes two bytes, index 2
  // gives offset 3 and index 9 gives 4.
  size_t pos = 0;
  for (uint64_t i = 0; i < index && pos < text.size(); ++i) pos = utf8::char_end(text, pos);
  return pos;
}

// Calls `each(offset, length)` for every character in order.
template <class F>
void for_each_char(std::string_view text, F&& each) {
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    pos = utf8::char_end(text, pos);
    each(start, pos - start);
  }
}

struct CaseMapClose {
  void operator()(UCaseMap* p) const { ucasemap_close(p); }
};

// The root locale's full case mappings, with their context rules (final
// sigma). ICU's UTF-8 interface takes 32-bit lengths, so very long texts
// are mapped in pieces cut at character boundaries.
std::string case_mapped(std::string_view text, bool upper) {
  // Opened once, on the first call, and shared by every later one. A failed open shows as a null
  // pointer, which is why `status` is not looked at afterwards.
  static const std::unique_ptr<UCaseMap, CaseMapClose> map = [] {
    UErrorCode status = U_ZERO_ERROR;
    return std::unique_ptr<UCaseMap, CaseMapClose>(ucasemap_open("", 0, &status));
  }();
  if (!map) return std::string(text);
  auto convert = upper ? ucasemap_utf8ToUpper : ucasemap_utf8ToLower;
  // 268,435,456 bytes. The first capacity guess for a full piece is then 402,653,200, which still
  // fits ICU's int32_t lengths.
  constexpr size_t kPiece = size_t{1} << 28;
  std::string out;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.size();
    if (end - start > kPiece) {
      // A byte whose top two bits are 10 continues a character, so the cut moves back to that
      // character's first byte. Reading text[end] is in range because more than a whole piece
      // remains in this branch.
      end = start + kPiece;
      while (end > start && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    }
    const std::string_view piece = text.substr(start, end - start);
    const size_t base = out.size();
    // Mapping can lengthen a text, so the guess is half as much again plus 16: 10 bytes of input
    // get 31 bytes of room.
    int32_t capacity = static_cast<int32_t>(piece.size() + piece.size() / 2 + 16);
    for (int attempt = 0; attempt < 2; ++attempt) {
      out.resize(base + static_cast<size_t>(capacity));
      UErrorCode status = U_ZERO_ERROR;
      const int32_t n = convert(map.get(), out.data() + base, capacity, piece.data(),
                                static_cast<int32_t>(piece.size()), &status);
      // On overflow ICU returns the length it needed, so the second attempt has exactly enough
      // room. `out` is resized from `base` again, which leaves the earlier pieces alone.
      if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
        capacity = n;
        continue;
      }
      // A failure in any piece discards what was mapped before it and returns the whole input
      // unchanged, never a half-mapped text. A result that fills the buffer exactly is no failure:
      // ICU only warns about the missing terminator.
      if (U_FAILURE(status)) return std::string(text);
      // Drops the unused room, so that the next piece is appended directly after this one.
      out.resize(base + static_cast<size_t>(n));
      break;
    }
    start = end;
  }
  return out;
}

EvalError expects_integer(const Call& call, std::string_view signature, const RuntimeValue& got) {
  std::string message(signature);
  message += " expects an integer, got ";
  message += runtime_value_type_name(got);
  return call.error(std::move(message));
}

EvalError must_be_non_negative(const Call& call, std::string_view signature,
                               std::string_view what) {
  std::string message(signature);
  message += ": ";
  message += what;
  message += " must be non-negative";
  return call.error(std::move(message));
}

// left and right share everything but the end they keep.
Value left_or_right(Args& args, const Call& call, bool from_left) {
  const std::string_view signature = from_left ? "left(string, length)" : "right(string, length)";
  const auto usage = [&] {
    return call.error(std::string(signature) + " expects a string and an integer");
  };
  if (args.size() != 2) return unexpected(usage());
  // A Null text is answered before the length is looked at, so left(null, "x") is Null while
  // left("abc", "x") is an error.
  if (args[0].is_null()) return RuntimeValue();
  if (!args[0].get_if<std::string>()) return unexpected(usage());
  if (args[1].is_null()) return RuntimeValue();
  const auto* length = args[1].get_if<int64_t>();
  if (length == nullptr) return unexpected(expects_integer(call, signature, args[1]));
  if (*length < 0) return unexpected(must_be_non_negative(call, signature, "length"));
  const std::string_view text = text_of(args[0]);
  const uint64_t k = static_cast<uint64_t>(*length);
  if (from_left) return RuntimeValue(text.substr(0, byte_offset(text, k)));
  const size_t n = utf8::count_chars(text);
  // `k >= n` keeps the unsigned subtraction from wrapping and returns the whole text. For
  // right("héllo", 2), n is 5, character 3 starts at byte 4, and "lo" remains.
  return RuntimeValue(text.substr(byte_offset(text, k >= n ? 0 : n - k)));
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

namespace {

// One forward pass finds both ends. White space between kept characters survives because the next
// kept character moves `end` past it. For "  a b ", first is 2 and end is 5: stripping both ends
// gives "a b", stripping only the trailing end gives "  a b".
std::string_view strip(std::string_view text, bool leading, bool trailing) {
  size_t first = text.size();  // start of the first kept character
  size_t end = 0;              // end of the last kept character
  for (size_t pos = 0; pos < text.size();) {
    const size_t start = pos;
    const utf8::Decoded d = utf8::decode(text, pos);
    // A malformed sequence advances by a single byte and counts as kept, so stripping stops there.
    pos = start + (d.well_formed ? d.len : 1);
    if (d.well_formed && is_white_space(d.cp)) continue;
    // text.size() doubles as the mark for "nothing kept yet", since a kept character always starts
    // before it.
    if (first == text.size()) first = start;
    end = pos;
  }
  if (first == text.size()) return leading || trailing ? std::string_view() : text;
  return text.substr(leading ? first : 0, (trailing ? end : text.size()) - (leading ? first : 0));
}

}  // namespace

// The result is a view into `text`, so the caller must keep those bytes alive while using it.
std::string_view strip_white_space(std::string_view text) { return strip(text, true, true); }

// An argument that is not a text, Null included, gives Null rather than an error. to_upper and the
// three trims follow the same rule.
Value to_lower(RuntimeValue arg, const Call&) {
  if (!arg.get_if<std::string>()) return RuntimeValue();
  return RuntimeValue(case_mapped(text_of(arg), false));
}

Value to_upper(RuntimeValue arg, const Call&) {
  if (!arg.get_if<std::string>()) return RuntimeValue();
  return RuntimeValue(case_mapped(text_of(arg), true));
}

Value trim(RuntimeValue arg, const Call&) {
  if (!arg.get_if<std::string>()) return RuntimeValue();
  return RuntimeValue(strip(text_of(arg), true, true));
}

Value ltrim(RuntimeValue arg, const Call&) {
  if (!arg.get_if<std::string>()) return RuntimeValue();
  return RuntimeValue(strip(text_of(arg), true, false));
}

Value rtrim(RuntimeValue arg, const Call&) {
  if (!arg.get_if<std::string>()) return RuntimeValue();
  return RuntimeValue(strip(text_of(arg), false, true));
}

Value reverse(RuntimeValue arg, const Call&) {
  if (auto* list = arg.get_if<RuntimeList>()) {
    // Works in place on the by-value argument; the elements themselves are not reversed.
    std::reverse(list->begin(), list->end());
    return arg;
  }
  if (!arg.get_if<std::string>()) return RuntimeValue();
  const std::string_view text = text_of(arg);
  // Reversal keeps the byte count, so each character is copied to its mirrored slot with its own
  // bytes in order. In "aé", `a` goes to offset 2 and the two bytes of é to offset 0. Reversing
  // plain bytes would break é.
  std::string out(text.size(), '\0');
  for_each_char(text, [&](size_t start, size_t len) {
    text.copy(out.data() + (text.size() - start - len), len, start);
  });
  return RuntimeValue(std::move(out));
}

Value size(RuntimeValue arg, const Call&) {
  const auto count = [](size_t n) { return RuntimeValue(static_cast<int64_t>(n)); };
  if (auto* s = arg.get_if<std::string>()) return count(utf8::count_chars(*s));
  if (auto* l = arg.get_if<RuntimeList>()) return count(l->size());
  if (auto* m = arg.get_if<RuntimeMap>()) return count(m->size());
  if (auto* v = arg.get_if<std::vector<float>>()) return count(v->size());
  if (auto* q = arg.get_if<VecI8>()) return count(q->codes.size());
  if (auto* p = arg.get_if<PathValue>()) {
    // A path of n relationships holds 2n + 1 items, so 5 items give 2. Without this check an empty
    // path would wrap 0 - 1 to a huge count.
    if (p->items.empty()) return RuntimeValue();
    return count((p->items.size() - 1) / 2);
  }
  return RuntimeValue();
}

Value head(RuntimeValue arg, const Call&) {
  auto* list = arg.get_if<RuntimeList>();
  if (list == nullptr || list->empty()) return RuntimeValue();
  return std::move(list->front());
}

Value last(RuntimeValue arg, const Call&) {
  auto* list = arg.get_if<RuntimeList>();
  if (list == nullptr || list->empty()) return RuntimeValue();
  return std::move(list->back());
}

// An empty list stays an empty list, unlike head and last, which give Null for it. Only a non-list
// gives Null here.
Value tail(RuntimeValue arg, const Call&) {
  auto* list = arg.get_if<RuntimeList>();
  if (list == nullptr) return RuntimeValue();
  if (!list->empty()) list->erase(list->begin());
  return arg;
}

Value replace(Args& args, const Call& call) {
  const auto usage = [&] {
    return call.error("replace(string, search, replacement) expects three strings");
  };
  if (args.size() != 3) return unexpected(usage());
  if (args[0].is_null()) return RuntimeValue();
  // Once the argument count is right, a Null in any position wins over a type error: replace(5,
  // null, "x") is Null, replace(5, "a", "x") fails.
  const bool texts = args[0].get_if<std::string>() && args[1].get_if<std::string>();
  if (texts) {
    if (args[2].is_null()) return RuntimeValue();
    if (!args[2].get_if<std::string>()) return unexpected(usage());
  } else {
    if (args[1].is_null() || args[2].is_null()) return RuntimeValue();
    return unexpected(usage());
  }
  const std::string_view text = text_of(args[0]);
  const std::string_view search = text_of(args[1]);
  const std::string_view replacement = text_of(args[2]);
  std::string out;
  // An empty search matches before each character and at the end: "ab" with "-" becomes "-a-b-",
  // and an empty text becomes "-". The loop further down would never advance on it.
  if (search.empty()) {
    for_each_char(text, [&](size_t start, size_t len) {
      out += replacement;
      out += text.substr(start, len);
    });
    out += replacement;
    return RuntimeValue(std::move(out));
  }
  size_t pos = 0;
  // The search resumes after the match in the original text, so matches do not overlap and
  // inserted text is not searched again: replacing "aa" by "a" in "aaa" gives "aa".
  for (size_t hit; (hit = text.find(search, pos)) != std::string_view::npos;
       pos = hit + search.size()) {
    out += text.substr(pos, hit - pos);
    out += replacement;
  }
  out += text.substr(pos);
  return RuntimeValue(std::move(out));
}

Value split(Args& args, const Call& call) {
  const auto usage = [&] { return call.error("split(string, delimiter) expects two strings"); };
  if (args.size() != 2) return unexpected(usage());
  if (args[0].is_null()) return RuntimeValue();
  if (!args[0].get_if<std::string>() || !args[1].get_if<std::string>()) {
    if (args[1].is_null()) return RuntimeValue();
    return unexpected(usage());
  }
  const std::string_view text = text_of(args[0]);
  const std::string_view delimiter = text_of(args[1]);
  RuntimeList pieces;
  // One piece per character, hence an empty list for an empty text. A non-empty delimiter gives
  // one empty piece for that text instead.
  if (delimiter.empty()) {
    for_each_char(text, [&](size_t start, size_t len) {
      pieces.emplace_back(std::string(text.substr(start, len)));
    });
    return RuntimeValue(std::move(pieces));
  }
  size_t pos = 0;
  for (size_t hit; (hit = text.find(delimiter, pos)) != std::string_view::npos;
       pos = hit + delimiter.size()) {
    pieces.emplace_back(std::string(text.substr(pos, hit - pos)));
  }
  // The rest is appended even when empty, so n matches give n + 1 pieces: "a,,b," split at "," is
  // "a", "", "b", "".
  pieces.emplace_back(std::string(text.substr(pos)));
  return RuntimeValue(std::move(pieces));
}

Value substring(Args& args, const Call& call) {
  const auto usage = [&] {
    return call.error(std::string(kSubstringSignature) + " expects a string and integer offsets");
  };
  if (args.empty()) return unexpected(usage());
  // Comes before the count check, so a Null first argument gives Null whatever follows it.
  if (args[0].is_null()) return RuntimeValue();
  if ((args.size() != 2 && args.size() != 3) || !args[0].get_if<std::string>()) {
    return unexpected(usage());
  }
  if (args[1].is_null()) return RuntimeValue();
  const auto* start = args[1].get_if<int64_t>();
  if (start == nullptr) return unexpected(expects_integer(call, kSubstringSignature, args[1]));
  if (*start < 0) return unexpected(must_be_non_negative(call, kSubstringSignature, "start"));
  const std::string_view text = text_of(args[0]);
  const size_t from = byte_offset(text, static_cast<uint64_t>(*start));
  if (args.size() == 2) return RuntimeValue(text.substr(from));
  // Reached only after `start` has passed its checks: a negative start fails even beside a Null
  // length.
  if (args[2].is_null()) return RuntimeValue();
  const auto* length = args[2].get_if<int64_t>();
  if (length == nullptr) return unexpected(expects_integer(call, kSubstringSignature, args[2]));
  if (*length < 0) return unexpected(must_be_non_negative(call, kSubstringSignature, "length"));
  const std::string_view rest = text.substr(from);
  // The length is counted from the start position, so the two numbers are never added and cannot
  // overflow. For substring("héllo", 1, 2), `rest` is "éllo", its character 2 starts at byte 3,
  // and the result is "él".
  return RuntimeValue(rest.substr(0, byte_offset(rest, static_cast<uint64_t>(*length))));
}

Value left(Args& args, const Call& call) { return left_or_right(args, call, true); }

Value right(Args& args, const Call& call) { return left_or_right(args, call, false); }

// Has three outcomes: an error, an empty optional when an argument is Null, or the sequence.
// `steps` counts the moves after the first element, one less than the number of elements.
Result<std::optional<IntegerRange>, EvalError> range_sequence(Args& args, const Call& call) {
  constexpr std::string_view kName = "range()";
  if (args.size() != 2 && args.size() != 3) {
    return unexpected(call.error("range(start, end[, step]) expects two or three integers"));
  }
  // Both bounds are type-checked before Null is considered, so range(null, "x") is an error. The
  // step is checked later, so range(null, 1, "x") is Null.
  for (size_t i = 0; i < 2; ++i) {
    if (!args[i].is_null() && !args[i].get_if<int64_t>()) {
      return unexpected(expects_integer(call, kName, args[i]));
    }
  }
  if (args[0].is_null() || args[1].is_null()) return std::optional<IntegerRange>{};
  int64_t step = 1;
  if (args.size() == 3) {
    if (args[2].is_null()) return std::optional<IntegerRange>{};
    const auto* s = args[2].get_if<int64_t>();
    if (s == nullptr) return unexpected(expects_integer(call, kName, args[2]));
    if (*s == 0) return unexpected(call.error("range(): step must be non-zero"));
    step = *s;
  }
  IntegerRange r;
  r.first = *args[0].get_if<int64_t>();
  r.step = step;
  const int64_t end = *args[1].get_if<int64_t>();
  // The span and the step's magnitude may not fit in a signed 64-bit number,
  // and the count may not fit in an unsigned one: count the steps after the
  // first in unsigned arithmetic. Every element lies between start and end,
  // so stepping never overflows.
  if (step > 0 && r.first <= end) {
    // From 1 to 10 by 3 this is 9 / 3 = 3 steps: 1, 4, 7, 10. A step that leads away from the end,
    // as from 5 to 1 by 1, reaches neither branch.
    r.steps = (static_cast<uint64_t>(end) - static_cast<uint64_t>(r.first)) / static_cast<uint64_t>(step);
    r.empty = false;
  } else if (step < 0 && r.first >= end) {
    // Subtracting from 0 in unsigned arithmetic gives the step's magnitude even for the smallest
    // int64_t, which has no signed negation.
    r.steps = (static_cast<uint64_t>(r.first) - static_cast<uint64_t>(end)) / (0 - static_cast<uint64_t>(step));
    r.empty = false;
  }
  return std::optional<IntegerRange>(r);
}

Value range(Args& args, const Call& call) {
  const std::optional<IntegerRange> r = KORVEL_TRY(range_sequence(args, call));
  if (!r) return RuntimeValue();
  // Tested on `steps` before one is added, since steps + 1 could wrap to 0. 9,999,999 steps make
  // the largest list allowed.
  if (!r->empty && r->steps >= kMaxRangeElements) {
    return unexpected(call.error("range(): the list would hold more than " +
                                 std::to_string(kMaxRangeElements) + " elements"));
  }
  const uint64_t count = r->empty ? 0 : r->steps + 1;
  RuntimeList out;
  out.reserve(count);
  // Advanced in unsigned arithmetic because the loop adds the step once more after the last
  // element. With an end at the int64_t maximum, that addition would overflow a signed value.
  uint64_t value = static_cast<uint64_t>(r->first);
  for (uint64_t i = 0; i < count; ++i, value += static_cast<uint64_t>(r->step)) {
    out.emplace_back(static_cast<int64_t>(value));
  }
  return RuntimeValue(std::move(out));
}

// With no arguments, or only Null ones, the result is Null.
Value coalesce(Args& args, const Call&) {
  for (auto& arg : args) {
    if (!arg.is_null()) return arg;
  }
  return RuntimeValue();
}

}  // namespace korvel::builtin
