/*
 * Reads JSON text by pulling one token at a time from a byte buffer, with pos_ as the cursor and
 * remaining_depth_ as the nesting budget that the methods share. An object is read as
 * begin_object, then next_member, read_key, read_colon and a value for each member, then
 * end_object; arrays go through begin_array, next_element and end_array. Typed readers check the
 * next byte, scan the token and then its range, and turn a mismatch into a positioned JsonError.
 * Values nobody wants go through skip_value, which checks syntax without building anything and
 * passes flat number arrays 64 bytes at a time.
 */
#include "korvel/core/json_reader.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "korvel/core/debug_text.h"
#include "korvel/core/float_text.h"
#include "korvel/core/utf8.h"

namespace korvel::json {

namespace {

// Bytes that end the plain run of a string: the quote, the backslash and
// the control characters.
constexpr auto kStringStop = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Takes an int so that the -1 which peek returns at the end of input can be tested too, and is no
// digit.
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The first byte at or after `pos` that ends a plain run of a string (see
// kStringStop), or `len`; 16 bytes a step where the processor allows.
// `ascii` is cleared when a byte of the run is 0x80 or above.
size_t string_stop(const uint8_t* p, size_t pos, size_t len, bool& ascii) {
#if defined(__SSE2__)
  // SSE2 has no unsigned byte compare, so control characters are found by a maximum: max(v, 0x1F)
  // equals 0x1F exactly when v is at most 0x1F. Bytes of 0x80 and above stay out of that class.
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1F);
  while (pos + 16 <= len) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + pos));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                      _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    const auto stops = static_cast<uint32_t>(_mm_movemask_epi8(stop));
    const auto high = static_cast<uint32_t>(_mm_movemask_epi8(v));
    if (stops != 0) {
      // `stops & (~stops + 1)` keeps the lowest set bit, and one less than it covers the bytes
      // before the stop. With stops = 0b11000 the lowest bit is 8 and the mask 7, so only bytes 0
      // to 2 are looked at; what follows the stop belongs to another run and must not clear
      // `ascii`.
      if ((high & ((stops & (~stops + 1)) - 1)) != 0) ascii = false;
      return pos + static_cast<size_t>(std::countr_zero(stops));
    }
    if (high != 0) ascii = false;
    pos += 16;
  }
#endif
  // Takes the last bytes, fewer than 16, or the whole run where SSE2 is absent.
  for (; pos < len && !kStringStop[p[pos]]; ++pos) {
    if (p[pos] >= 0x80) ascii = false;
  }
  return pos;
}

// The end of the run of ASCII digits starting at `pos`, eight bytes a step:
// a byte is a digit when its high nibble is 3 and its low nibble at most 9
// (adding 6 to a low nibble of 10 or more sets bit 4; no carry leaves a byte).
size_t digit_run_end(const uint8_t* p, size_t pos, size_t len) {
  constexpr uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ull, kThree = 0x3030303030303030ull;
  constexpr uint64_t kLow = 0x0F0F0F0F0F0F0F0Full, kSix = 0x0606060606060606ull;
  constexpr uint64_t kBit4 = 0x1010101010101010ull, kSeven = 0x7F7F7F7F7F7F7F7Full;
  while (pos + 8 <= len) {
    uint64_t w;
    std::memcpy(&w, p + pos, 8);
    // The first text byte has to be the lowest byte of w, because the search below counts from bit
    // 0.
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    // ':' (0x3A) has the high nibble of a digit, but 0xA + 6 = 0x10 sets bit 4; '9' gives 9 + 6 =
    // 0xF and passes.
    const uint64_t bad = ((w & kHigh) ^ kThree) | (((w & kLow) + kSix) & kBit4);
    if (bad == 0) {
      pos += 8;
      continue;
    }
    // Bit 7 of every byte that is not a digit; the lowest one is the first.
    const uint64_t flags = (((bad & kSeven) + kSeven) | bad) & ~kSeven;
    // The flag of byte k sits at bit 8k + 7, so dividing by 8 gives k: a first non-digit in byte 2
    // has its flag at bit 23, and 23 / 8 = 2.
    return pos + static_cast<size_t>(std::countr_zero(flags) / 8);
  }
  while (pos < len && is_digit(p[pos])) ++pos;
  return pos;
}

// The bytes of a 64-byte block by what they can be in an array of numbers,
// one bit per byte (bit i for byte i). `other` is every byte that is none of
// the rest.
struct NumberClasses {
  // `zero` is a subset of `digit`, kept apart for the leading-zero rule; `exp` holds both 'e' and
  // 'E'. The other classes do not overlap.
  uint64_t digit = 0, zero = 0, minus = 0, plus = 0, dot = 0, exp = 0, comma = 0, other = 0;
};

#if defined(__x86_64__)
// Each step takes `WIDTH` bytes: 16 with SSE2 (every x86-64), 32 with AVX2.
#define KORVEL_CLASSIFY_STEPS(VEC, LOAD, SET1, SUB, MIN, EQ, OR, MASK, WIDTH)                           \
  NumberClasses c;                                                                                    \
  uint64_t allowed = 0;                                                                               \
  for (int k = 0; k < 64 / (WIDTH); ++k) {                                                            \
    const VEC v = LOAD(reinterpret_cast<const VEC*>(p + (WIDTH) * k));                                \
    const VEC from_zero = SUB(v, SET1('0'));                                                          \
    const VEC digit = EQ(MIN(from_zero, SET1(9)), from_zero);                                         \
    const VEC minus = EQ(v, SET1('-'));                                                               \
    const VEC plus = EQ(v, SET1('+'));                                                                \
    const VEC dot = EQ(v, SET1('.'));                                                                 \
    const VEC exp = EQ(OR(v, SET1(0x20)), SET1('e'));                                                 \
    const VEC comma = EQ(v, SET1(','));                                                               \
    const int at = (WIDTH) * k;                                                                       \
    c.digit |= uint64_t{static_cast<uint32_t>(MASK(digit))} << at;                                    \
    c.zero |= uint64_t{static_cast<uint32_t>(MASK(EQ(v, SET1('0'))))} << at;                          \
    c.minus |= uint64_t{static_cast<uint32_t>(MASK(minus))} << at;                                    \
    c.plus |= uint64_t{static_cast<uint32_t>(MASK(plus))} << at;                                      \
    c.dot |= uint64_t{static_cast<uint32_t>(MASK(dot))} << at;                                        \
    c.exp |= uint64_t{static_cast<uint32_t>(MASK(exp))} << at;                                        \
    c.comma |= uint64_t{static_cast<uint32_t>(MASK(comma))} << at;                                    \
    allowed |= uint64_t{static_cast<uint32_t>(MASK(OR(OR(OR(digit, minus), OR(plus, dot)), OR(exp, comma))))} \
               << at;                                                                                 \
  }                                                                                                   \
  c.other = ~allowed;                                                                                 \
  return c;

NumberClasses classify_block_sse2(const uint8_t* p) {
  KORVEL_CLASSIFY_STEPS(__m128i, _mm_loadu_si128, _mm_set1_epi8, _mm_sub_epi8, _mm_min_epu8, _mm_cmpeq_epi8,
                        _mm_or_si128, _mm_movemask_epi8, 16)
}

// The target attribute allows AVX2 instructions in this function alone, so it may be called only
// after block_classifier has found that the processor has them.
__attribute__((target("avx2"))) NumberClasses classify_block_avx2(const uint8_t* p) {
  KORVEL_CLASSIFY_STEPS(__m256i, _mm256_loadu_si256, _mm256_set1_epi8, _mm256_sub_epi8, _mm256_min_epu8,
                        _mm256_cmpeq_epi8, _mm256_or_si256, _mm256_movemask_epi8, 32)
}
#undef KORVEL_CLASSIFY_STEPS

// AVX-512BW compares all 64 bytes at once, straight into bit masks.
__attribute__((target("avx512bw"))) NumberClasses classify_block_avx512(const uint8_t* p) {
  const __m512i v = _mm512_loadu_si512(p);
  NumberClasses c;
  // The subtraction wraps for bytes below '0', for example '/' (0x2F) becomes 0xFF, so a single
  // unsigned compare with 9 checks both ends of the digit range.
  c.digit = _mm512_cmple_epu8_mask(_mm512_sub_epi8(v, _mm512_set1_epi8('0')), _mm512_set1_epi8(9));
  c.zero = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('0'));
  c.minus = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('-'));
  c.plus = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('+'));
  c.dot = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('.'));
  // Setting bit 0x20 turns 'E' (0x45) into 'e' (0x65), and no other byte lands on 'e' that way.
  c.exp = _mm512_cmpeq_epi8_mask(_mm512_or_si512(v, _mm512_set1_epi8(0x20)), _mm512_set1_epi8('e'));
  c.comma = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(','));
  c.other = ~(c.digit | c.minus | c.plus | c.dot | c.exp | c.comma);
  return c;
}
#else
// Byte-by-byte form for other processors. It has to give the same masks as the vector forms,
// including '0' in both `zero` and `digit`.
NumberClasses classify_block_bytes(const uint8_t* p) {
  NumberClasses c;
  for (int i = 0; i < 64; ++i) {
    const uint64_t bit = uint64_t{1} << i;
    switch (p[i]) {
      case '0': c.zero |= bit; c.digit |= bit; break;
      case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
        c.digit |= bit;
        break;
      case '-': c.minus |= bit; break;
      case '+': c.plus |= bit; break;
      case '.': c.dot |= bit; break;
      case 'e': case 'E': c.exp |= bit; break;
      case ',': c.comma |= bit; break;
      default: c.other |= bit;
    }
  }
  return c;
}
#endif

using ClassifyBlock = NumberClasses (*)(const uint8_t*);

// The widest classifier the processor runs, chosen once.
ClassifyBlock block_classifier() {
#if defined(__x86_64__)
  // The widest set is asked for first, since a processor with AVX-512BW also has AVX2. The static
  // is initialised on the first call, and later calls only read it.
  static const ClassifyBlock chosen = __builtin_cpu_supports("avx512bw") ? classify_block_avx512
                                      : __builtin_cpu_supports("avx2")   ? classify_block_avx2
                                                                         : classify_block_sse2;
  return chosen;
#else
  return classify_block_bytes;
#endif
}

// a + b + carry_in, and whether it carried out of bit 63.
inline uint64_t add_with_carry(uint64_t a, uint64_t b, uint64_t carry_in, uint64_t& carry_out) {
  // At most one of the two additions can wrap: if a + b does, the sum is at most 2^64 - 2 and has
  // room for the incoming 1. The carry is therefore 0 or 1.
  uint64_t sum = 0;
  const bool first = __builtin_add_overflow(a, b, &sum);
  const bool second = __builtin_add_overflow(sum, carry_in, &sum);
  carry_out = (first || second) ? 1 : 0;
  return sum;
}

// Gives -1 for a byte that is no hexadecimal digit, which scan_hex4 tests for.
int hex_value(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
void append_one_of(std::string& out, std::span<const std::string_view> names) {
  // The callers deal with an empty list themselves, since it would leave a bare "one of " here.
  if (names.size() == 1) {
    out += '`';
    out += names[0];
    out += '`';
    return;
  }
  if (names.size() == 2) {
    out += '`';
    out += names[0];
    out += "` or `";
    out += names[1];
    out += '`';
    return;
  }
  out += "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
}

}  // namespace

// Each rule looks at a byte and the one before it: a mask shifted up by one
// bit, with the previous block's bit 63 shifted in, marks the bytes that
// follow a byte of its class. The order of '.' and the exponent mark within
// one number is checked by adding a class's bits to the mask of bytes that
// are not separators: the carry from a number's first mark runs to the end
// of that number, clearing the bits it passes, so the bits left set there are
// later marks of the same class.
size_t plain_number_array_end(std::span<const uint8_t> text) {
  // `text` starts just after the '['. The result is the offset just past the matching ']', so
  // "1,-2]" gives 5. A result of 0 means only that the array is not of the plain form: an empty
  // array, a space, a nested value, a syntax error or a missing ']' all give 0, and the caller
  // then takes the general path, which accepts the text or reports the error.
  const uint8_t* p = text.data();
  const size_t len = text.size();
  // The byte before the first one is the '[': a separator.
  uint64_t after_sep = 1, after_digit = 0, after_exp = 0, after_sign_or_dot = 0, after_first_minus = 0,
           after_lead_zero = 0, exp_carry = 0, dot_carry = 0;
  // Fetched once before the loop, so that each block costs only the indirect call.
  const ClassifyBlock classify_block = block_classifier();
  for (size_t base = 0; base < len; base += 64) {
    const size_t n = std::min<size_t>(64, len - base);
    NumberClasses c;
    if (n == 64) {
      c = classify_block(p + base);
    } else {
      // The classifiers read 64 bytes whatever is left, so a short last block is copied to keep
      // them inside the text.
      uint8_t block[64] = {};  // the zero bytes past the text are `other`
      std::memcpy(block, p + base, n);
      c = classify_block(block);
    }
    uint64_t in_array = ~uint64_t{0};
    uint64_t close = 0;
    size_t end = 64;
    if (c.other != 0) {
      end = static_cast<size_t>(std::countr_zero(c.other));
      // The first byte outside the number classes must be the closing bracket. A position at or
      // past n is the zero padding, which means that the text ended without one.
      if (end >= n || p[base + end] != ']') return 0;
      close = uint64_t{1} << end;
      // Keeps the bits up to and including the bracket. With end = 4, close is 0x10 and the mask
      // 0x1F, so whatever follows the array in the same block cannot make it fail.
      in_array = end == 63 ? ~uint64_t{0} : (close << 1) - 1;
    }
    const uint64_t digit = c.digit & in_array, zero = c.zero & in_array, minus = c.minus & in_array,
                   plus = c.plus & in_array, dot = c.dot & in_array, exp = c.exp & in_array,
                   comma = c.comma & in_array;
    // In each p_ mask, bit i tells whether byte i - 1 was of that class; the after_ word fills bit
    // 0 from the block before.
    const uint64_t p_sep = (comma << 1) | after_sep;
    const uint64_t p_digit = (digit << 1) | after_digit;
    const uint64_t p_exp = (exp << 1) | after_exp;
    const uint64_t sign_or_dot = minus | plus | dot;
    const uint64_t p_sign_or_dot = (sign_or_dot << 1) | after_sign_or_dot;
    // A minus that opens a number is told apart from one after an exponent mark. Without this the
    // 0 of "1e-05" would count as a leading zero and the 5 after it would be refused.
    const uint64_t first_minus = minus & p_sep;
    const uint64_t lead_zero = zero & (p_sep | (first_minus << 1) | after_first_minus);
    const uint64_t p_lead_zero = (lead_zero << 1) | after_lead_zero;
    // Every term marks bytes that break one rule, so a block without any set bit has passed them
    // all. The bracket takes part as a follower: "1,]" fails because ']' comes after a separator,
    // and "1.]" because it comes after a dot.
    uint64_t bad = (p_sep & in_array & ~(minus | digit)) |           // a number starts with '-' or a digit
                   (minus & ~(p_sep | p_exp)) | (plus & ~p_exp) |    // signs first or after the mark
                   (p_sign_or_dot & in_array & ~digit) |              // a digit after a sign or '.'
                   (p_exp & in_array & ~(digit | minus | plus)) |     // a sign or digit after the mark
                   ((dot | exp | comma | close) & ~p_digit) |         // these follow a digit
                   (p_lead_zero & digit);                             // no digit after a leading 0
    // Separators are the zero bits at which a running carry stops, so one number's marks never
    // affect the next number.
    const uint64_t within_number = ~(comma | close);
    uint64_t exp_out = 0, dot_out = 0;
    // For "1.2.3," the mask within the numbers is 0b011111 and the dots are 0b001010. Their sum is
    // 0b101001: bit 1, the first dot, is cleared, while bit 3, the second, is still set and so
    // gets reported below. A number with one mark leaves no such bit.
    const uint64_t seen_exp = add_with_carry(within_number, exp, exp_carry, exp_out);
    const uint64_t seen_dot = add_with_carry(within_number, dot, dot_carry, dot_out);
    // The terms are a second exponent mark, a dot after an exponent mark, and a second dot. The
    // middle one uses the cleared bits: from the first exponent mark to the end of its number,
    // bits at dots are 0 in seen_exp.
    bad |= (exp & seen_exp) | (dot & ~seen_exp) | (dot & seen_dot);
    if (bad != 0) return 0;
    if (close != 0) return base + end + 1;
    // Bit 63 of each class becomes the predecessor of the next block's first byte, so a number may
    // straddle two blocks.
    after_sep = comma >> 63;
    after_digit = digit >> 63;
    after_exp = exp >> 63;
    after_sign_or_dot = sign_or_dot >> 63;
    after_first_minus = first_minus >> 63;
    after_lead_zero = lead_zero >> 63;
    // A carry out of bit 63 means that the number still running has already had its mark; fed into
    // the next block, it keeps a second one from passing there.
    exp_carry = exp_out;
    dot_carry = dot_out;
  }
  // Reached when the length is a multiple of 64, zero included, and no bracket was met; a shorter
  // last block has returned inside the loop.
  return 0;
}

// ---------------------------------------------------------------- numbers

double Number::to_f64() const {
  // Integers beyond 2^53 may not be exact as a double and are rounded.
  switch (kind) {
    case Kind::U64: return static_cast<double>(u);
    case Kind::I64: return static_cast<double>(i);
    case Kind::F64: return f;
  }
  return f;
}

// Integers are converted straight to float and so rounded once, not first to double and then
// again. A value of kind F64 was already rounded to double when it was scanned.
float Number::to_f32() const {
  switch (kind) {
    case Kind::U64: return static_cast<float>(u);
    case Kind::I64: return static_cast<float>(i);
    case Kind::F64: return static_cast<float>(f);
  }
  return static_cast<float>(f);
}

// Integers keep their signedness, so the message shows the number exactly; the rest is described
// as floating point.
Unexpected Unexpected::of(const Number& n) {
  switch (n.kind) {
    case Number::Kind::U64: return unsigned_int(n.u);
    case Number::Kind::I64: return signed_int(n.i);
    case Number::Kind::F64: break;
  }
  Unexpected u = of_kind(Kind::Float);
  u.f = n.f;
  return u;
}

// Gives the middle part of the "invalid type" and "invalid value" messages, such as "integer
// `300`" or "boolean `true`".
std::string Unexpected::describe() const {
  std::string out;
  switch (kind) {
    case Kind::Bool: out = b ? "boolean `true`" : "boolean `false`"; break;
    case Kind::Unsigned: out = "integer `" + std::to_string(u) + "`"; break;
    case Kind::Signed: out = "integer `" + std::to_string(i) + "`"; break;
    case Kind::Float:
      out = "floating point `";
      float_text::append_f64_shortest(out, f);
      out += '`';
      break;
    case Kind::Str:
      out = "string ";
      append_debug_quoted(out, s);
      break;
    case Kind::Null: out = "null"; break;
    case Kind::Seq: out = "sequence"; break;
    case Kind::Map: out = "map"; break;
    case Kind::UnitVariant: out = "unit variant"; break;
  }
  return out;
}

// ---------------------------------------------------------------- messages

JsonError custom_error(std::string message) { return JsonError{std::move(message), 0, 0}; }

// For a value of the wrong kind, as in "invalid type: null, expected u32". Like the other builders
// here it sets no position; reader methods take the message and add their own.
JsonError invalid_type_error(const Unexpected& met, std::string_view expected) {
  std::string m = "invalid type: " + met.describe() + ", expected ";
  m += expected;
  return custom_error(std::move(m));
}

// For a value of the right kind outside its range, as in "invalid value: integer `300`, expected
// u8".
JsonError invalid_value_error(const Unexpected& met, std::string_view expected) {
  std::string m = "invalid value: " + met.describe() + ", expected ";
  m += expected;
  return custom_error(std::move(m));
}

JsonError invalid_length_error(size_t length, std::string_view expected) {
  std::string m = "invalid length " + std::to_string(length) + ", expected ";
  m += expected;
  return custom_error(std::move(m));
}

JsonError missing_field_error(std::string_view field) {
  std::string m = "missing field `";
  m += field;
  m += '`';
  return custom_error(std::move(m));
}

JsonError duplicate_field_error(std::string_view field) {
  std::string m = "duplicate field `";
  m += field;
  m += '`';
  return custom_error(std::move(m));
}

// Lists the accepted names, as in "unknown field `x`, expected `a` or `b`"; an empty list gets its
// own wording.
JsonError unknown_field_error(std::string_view field, std::span<const std::string_view> expected) {
  std::string m = "unknown field `";
  m += field;
  if (expected.empty()) {
    m += "`, there are no fields";
  } else {
    m += "`, expected ";
    append_one_of(m, expected);
  }
  return custom_error(std::move(m));
}

JsonError unknown_variant_error(std::string_view variant,
                                std::span<const std::string_view> expected) {
  std::string m = "unknown variant `";
  m += variant;
  if (expected.empty()) {
    m += "`, there are no variants";
  } else {
    m += "`, expected ";
    append_one_of(m, expected);
  }
  return custom_error(std::move(m));
}

// ---------------------------------------------------------------- positions

JsonError JsonReader::error_at(size_t offset, std::string message) const {
  // Lines and columns are counted only when an error is built.
  size_t line = 1, line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (p_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::move(message), line, offset - line_start};
}

// For errors found after the byte at fault was consumed: pos_ is already one past it.
JsonError JsonReader::error_here(std::string message) const {
  return error_at(pos_, std::move(message));
}

// For errors found by looking ahead. The byte at fault is still unread, so it is counted in, which
// gives the same column as consuming it and calling error_here; at the end of input there is
// nothing to add.
JsonError JsonReader::error_peek(std::string message) const {
  return error_at(pos_ < len_ ? pos_ + 1 : len_, std::move(message));
}

// An error that already has a position keeps it, since that one is closer to the cause than the
// reader's present place.
JsonError JsonReader::locate(JsonError e) const {
  if (is_located(e)) return e;
  return error_here(std::move(e.message));
}

// For an error without a position raised once a container's contents were read: the closing
// bracket, if it is next, is stepped over first, so the error is placed after the container.
JsonError JsonReader::settle(JsonError e, char closer) {
  if (is_located(e)) return e;
  if (peek() == static_cast<unsigned char>(closer)) ++pos_;
  return error_here(std::move(e.message));
}

// Builds the error for a value of the wrong kind. Scalars are read in full, which puts the
// position after them and lets the message show them; arrays and objects are not entered, so the
// position stays at their opening bracket. A malformed scalar gives its own syntax error instead.
JsonError JsonReader::invalid_type(std::string_view expected) {
  Unexpected met;
  switch (peek()) {
    case -1: return error_peek("EOF while parsing a value");
    case 'n': {
      if (auto r = read_null(); !r) return r.error();
      met = Unexpected::of_kind(Unexpected::Kind::Null);
      break;
    }
    case 't':
    case 'f': {
      auto r = read_true_or_false();
      if (!r) return r.error();
      met = Unexpected::of_kind(Unexpected::Kind::Bool);
      met.b = *r;
      break;
    }
    case '"': {
      met = Unexpected::of_kind(Unexpected::Kind::Str);
      if (auto r = read_string_into(met.s); !r) return r.error();
      break;
    }
    case '[': met = Unexpected::of_kind(Unexpected::Kind::Seq); break;
    case '{': met = Unexpected::of_kind(Unexpected::Kind::Map); break;
    default: {
      int c = peek();
      // A byte that cannot start any value is a syntax error, not a type mismatch.
      if (c != '-' && !is_digit(c)) return error_peek("expected value");
      auto n = read_number();
      if (!n) return n.error();
      met = Unexpected::of(*n);
    }
  }
  return error_here(invalid_type_error(met, expected).message);
}

// ---------------------------------------------------------------- tokens

Result<void, JsonError> JsonReader::scan_ident(const char* rest) {
  // `rest` is the literal without its first letter. The byte that differs is consumed before the
  // error is built, so the position includes it.
  for (; *rest; ++rest) {
    if (pos_ >= len_) return unexpected(error_here("EOF while parsing a value"));
    if (p_[pos_++] != static_cast<uint8_t>(*rest)) return unexpected(error_here("expected ident"));
  }
  return {};
}

// The caller has seen the 'n', so it is passed over unchecked.
Result<void, JsonError> JsonReader::read_null() {
  ++pos_;
  return scan_ident("ull");
}

Result<bool, JsonError> JsonReader::read_true_or_false() {
  // The caller has seen 't' or 'f'; the first letter decides which rest must follow.
  bool value = p_[pos_++] == 't';
  if (auto r = scan_ident(value ? "rue" : "alse"); !r) return unexpected(std::move(r.error()));
  return value;
}

Result<uint32_t, JsonError> JsonReader::scan_hex4() {
  if (len_ - pos_ < 4) {
    // Moving to the end puts the error where the text stops, not where the escape began.
    pos_ = len_;
    return unexpected(error_here("EOF while parsing a string"));
  }
  uint32_t v = 0;
  bool ok = true;
  // The loop looks at all four bytes even after a bad one, so the error is placed after the whole
  // group. A bad digit's -1 is masked to 15, and that value is never used because `ok` is false.
  for (int k = 0; k < 4; ++k) {
    int h = hex_value(p_[pos_ + k]);
    if (h < 0) ok = false;
    v = (v << 4) | static_cast<uint32_t>(h & 0xF);
  }
  pos_ += 4;
  if (!ok) return unexpected(error_here("invalid escape"));
  return v;
}

// The backslash has been consumed. With a null `out` the escape is checked but nothing is stored.
Result<void, JsonError> JsonReader::scan_escape(std::string* out) {
  if (pos_ >= len_) return unexpected(error_here("EOF while parsing a string"));
  char decoded;
  switch (p_[pos_++]) {
    case '"': decoded = '"'; break;
    case '\\': decoded = '\\'; break;
    case '/': decoded = '/'; break;
    case 'b': decoded = '\b'; break;
    case 'f': decoded = '\f'; break;
    case 'n': decoded = '\n'; break;
    case 'r': decoded = '\r'; break;
    case 't': decoded = '\t'; break;
    case 'u': {
      auto n = scan_hex4();
      if (!n) return unexpected(std::move(n.error()));
      uint32_t cp = *n;
      // A trailing surrogate cannot come first, as it is no character by itself.
      if (cp >= 0xDC00 && cp <= 0xDFFF) {
        return unexpected(error_here("lone leading surrogate in hex escape"));
      }
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        // A leading surrogate must be followed by an escaped trailing one.
        for (char want : {'\\', 'u'}) {
          if (pos_ >= len_) return unexpected(error_here("EOF while parsing a string"));
          if (p_[pos_++] != static_cast<uint8_t>(want)) {
            return unexpected(error_here("unexpected end of hex escape"));
          }
        }
        auto n2 = scan_hex4();
        if (!n2) return unexpected(std::move(n2.error()));
        if (*n2 < 0xDC00 || *n2 > 0xDFFF) {
          return unexpected(error_here("lone leading surrogate in hex escape"));
        }
        // Each surrogate carries 10 bits. For D83D and DE00: 0x3D << 10 is 0xF400, the second adds
        // 0x200, and with 0x10000 the result is 0x1F600.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (*n2 - 0xDC00);
      }
      if (out) utf8::append(*out, cp);
      // The character is already appended, so this must not fall to the code below, which adds the
      // one-byte `decoded`.
      return {};
    }
    default: return unexpected(error_here("invalid escape"));
  }
  if (out) *out += decoded;
  return {};
}

// Reads a string whose opening quote is next. With `view`, the decoded text
// is a view of the input while no escape has been met and is copied into
// `out` from the first escape on; without it, everything goes to `out`
// (which may be null to only check the string).
Result<void, JsonError> JsonReader::scan_string(std::string* out, std::string_view* view) {
  ++pos_;
  size_t start = pos_;
  bool copying = view == nullptr;
  // Bad UTF-8 is remembered and reported only at the closing quote, so an unfinished string, a bad
  // escape or a control character later in the text is reported first.
  bool valid = true;
  for (;;) {
    // Reset for every run, so only runs with a byte of 0x80 or above pay for the UTF-8 check.
    bool ascii = true;
    pos_ = string_stop(p_, pos_, len_, ascii);
    if (pos_ >= len_) return unexpected(error_here("EOF while parsing a string"));
    uint8_t c = p_[pos_];
    // Escapes only ever produce whole characters, so checking the plain
    // runs one by one checks the decoded text.
    valid = valid && (ascii || utf8::is_valid(p_ + start, pos_ - start));
    if (c == '"') {
      // After an escape the view covers the whole of `out`. A caller that asks for a view must
      // therefore pass a non-null, empty `out`, and the view lasts only until that string changes.
      if (copying) {
        if (out) out->append(reinterpret_cast<const char*>(p_ + start), pos_ - start);
        if (view) *view = *out;
      } else {
        *view = std::string_view(reinterpret_cast<const char*>(p_ + start), pos_ - start);
      }
      ++pos_;
      if (!valid) return unexpected(error_here("invalid unicode code point"));
      return {};
    }
    if (c == '\\') {
      // Copies the run before the escape; for the first escape that is everything since the
      // opening quote, which until now existed only as input.
      if (out) out->append(reinterpret_cast<const char*>(p_ + start), pos_ - start);
      copying = true;
      ++pos_;
      if (auto r = scan_escape(out); !r) return r;
      // The next plain run begins after the escape, so its source bytes are not copied as well.
      start = pos_;
      continue;
    }
    ++pos_;
    return unexpected(error_here("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

// Appends to `out` without clearing it.
Result<void, JsonError> JsonReader::read_string_into(std::string& out) {
  return scan_string(&out, nullptr);
}

Result<std::string_view, JsonError> JsonReader::read_key(std::string& scratch) {
  // Text left from an earlier key would otherwise become part of a key that has escapes. The
  // returned view points into the input or into `scratch`, so it must be used before either goes
  // away or `scratch` is used again.
  scratch.clear();
  std::string_view view;
  if (auto r = scan_string(&scratch, &view); !r) return unexpected(std::move(r.error()));
  return view;
}

// Number syntax: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?. With `out`
// the value is classified and converted; without, only the syntax counts.
Result<void, JsonError> JsonReader::skip_number() {
  // The caller has seen '-' or a digit, so there is at least one byte to read.
  if (p_[pos_] == '-') ++pos_;
  if (pos_ >= len_) return unexpected(error_here("EOF while parsing a value"));
  const uint8_t first = p_[pos_++];
  if (first == '0') {
    // "01" is refused here; the second digit is still unread, hence error_peek.
    if (pos_ < len_ && is_digit(p_[pos_])) return unexpected(error_peek("invalid number"));
  } else if (is_digit(first)) {
    pos_ = digit_run_end(p_, pos_, len_);
  } else {
    return unexpected(error_here("invalid number"));
  }
  if (pos_ < len_ && p_[pos_] == '.') {
    ++pos_;
    if (pos_ >= len_) return unexpected(error_peek("EOF while parsing a value"));
    if (!is_digit(p_[pos_])) return unexpected(error_peek("invalid number"));
    pos_ = digit_run_end(p_, pos_, len_);
  }
  if (pos_ < len_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < len_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
    if (pos_ >= len_) return unexpected(error_here("EOF while parsing a value"));
    // The byte is consumed before the test, so error_here gives the column that error_peek gives
    // for a bad byte after the '.'.
    if (!is_digit(p_[pos_++])) return unexpected(error_here("invalid number"));
    while (pos_ < len_ && is_digit(p_[pos_])) ++pos_;
  }
  return {};
}

Result<void, JsonError> JsonReader::scan_number(Number* out) {
  // Callers that want only the syntax get the faster scan, which collects no digits.
  if (!out) return skip_number();
  size_t start = pos_;
  bool negative = p_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= len_) return unexpected(error_here("EOF while parsing a value"));
  uint8_t first = p_[pos_++];
  uint64_t significand = 0;
  bool fits = true;
  if (first == '0') {
    if (pos_ < len_ && is_digit(p_[pos_])) return unexpected(error_peek("invalid number"));
  } else if (is_digit(first)) {
    significand = first - '0';
    while (pos_ < len_ && is_digit(p_[pos_])) {
      uint64_t d = p_[pos_] - '0';
      // Tests significand * 10 + d against the 64-bit limit without computing it. For
      // 18446744073709551615 the last step compares 1844674407370955161 with the same number and
      // fits; with a final 6 the bound drops to ...160 and it does not.
      if (fits && significand <= (UINT64_MAX - d) / 10) {
        significand = significand * 10 + d;
      } else {
        // Stays false for the rest of the digits, which are still scanned for their syntax.
        fits = false;
      }
      ++pos_;
    }
  } else {
    return unexpected(error_here("invalid number"));
  }
  // An integer too large for 64 bits is read as a floating-point number, not refused.
  bool is_float = !fits;
  if (pos_ < len_ && p_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= len_) return unexpected(error_peek("EOF while parsing a value"));
    if (!is_digit(p_[pos_])) return unexpected(error_peek("invalid number"));
    while (pos_ < len_ && is_digit(p_[pos_])) ++pos_;
  }
  if (pos_ < len_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < len_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
    if (pos_ >= len_) return unexpected(error_here("EOF while parsing a value"));
    if (!is_digit(p_[pos_++])) return unexpected(error_here("invalid number"));
    while (pos_ < len_ && is_digit(p_[pos_])) ++pos_;
  }
  if (!out) return {};
  if (!is_float) {
    // Non-negative integers are U64 even when they would fit a signed type; read_int relies on
    // this.
    if (!negative) {
      out->kind = Number::Kind::U64;
      out->u = significand;
      return {};
    }
    // "-0" and magnitudes beyond 2^63 are floats.
    if (significand != 0 && significand <= (uint64_t{1} << 63)) {
      out->kind = Number::Kind::I64;
      // Negating in unsigned arithmetic also works for 2^63, whose signed counterpart would
      // overflow: ~2^63 + 1 is 2^63 again, the bit pattern of the smallest int64_t.
      out->i = static_cast<int64_t>(~significand + 1);
      return {};
    }
    out->kind = Number::Kind::F64;
    // Negating the double, not the integer, keeps the sign of "-0".
    out->f = -static_cast<double>(significand);
    return {};
  }
  const char* text = reinterpret_cast<const char*>(p_ + start);
  const char* end = reinterpret_cast<const char*>(p_ + pos_);
  double value = 0;
  // Converts the original text, sign included, since the significand holds neither fraction nor
  // exponent. from_chars does not depend on the locale.
  auto r = std::from_chars(text, end, value);
  // from_chars uses this one code for values too large and too small and leaves `value` alone. Too
  // large is an error, as with 1e400; too small becomes a zero with the number's sign, as with
  // 1e-400.
  if (r.ec == std::errc::result_out_of_range) {
    if (float_text::magnitude_overflows(std::string_view(text, end - text))) {
      return unexpected(error_here("number out of range"));
    }
    value = negative ? -0.0 : 0.0;
  }
  out->kind = Number::Kind::F64;
  out->f = value;
  return {};
}

Result<Number, JsonError> JsonReader::read_number() {
  Number n;
  if (auto r = scan_number(&n); !r) return unexpected(std::move(r.error()));
  return n;
}

// ---------------------------------------------------------------- typed values

Result<uint64_t, JsonError> JsonReader::read_uint(uint64_t max, std::string_view expected) {
  // Only integer syntax is accepted: 1.0 is an invalid type even though it is whole, and so is -0,
  // which scan_number makes a float. A negative integer, or one above max, is an invalid value.
  int c = peek();
  if (c != '-' && !is_digit(c)) return unexpected(invalid_type(expected));
  auto n = read_number();
  if (!n) return unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::U64:
      if (n->u <= max) return n->u;
      return unexpected(error_here(invalid_value_error(Unexpected::of(*n), expected).message));
    case Number::Kind::I64:
      return unexpected(error_here(invalid_value_error(Unexpected::of(*n), expected).message));
    case Number::Kind::F64: break;
  }
  return unexpected(error_here(invalid_type_error(Unexpected::of(*n), expected).message));
}

Result<int64_t, JsonError> JsonReader::read_int(int64_t min, int64_t max,
                                               std::string_view expected) {
  int c = peek();
  if (c != '-' && !is_digit(c)) return unexpected(invalid_type(expected));
  auto n = read_number();
  if (!n) return unexpected(std::move(n.error()));
  switch (n->kind) {
    case Number::Kind::U64:
      // Non-negative numbers arrive as U64 and are compared with max alone, so min must be at most
      // 0, and max must not be negative because the cast would make it huge.
      if (n->u <= static_cast<uint64_t>(max)) return static_cast<int64_t>(n->u);
      return unexpected(error_here(invalid_value_error(Unexpected::of(*n), expected).message));
    case Number::Kind::I64:
      if (n->i >= min && n->i <= max) return n->i;
      return unexpected(error_here(invalid_value_error(Unexpected::of(*n), expected).message));
    case Number::Kind::F64: break;
  }
  return unexpected(error_here(invalid_type_error(Unexpected::of(*n), expected).message));
}

Result<uint32_t, JsonError> JsonReader::read_u32() {
  // The bound given to read_uint makes the narrowing cast below lossless; the other fixed-width
  // readers work the same way.
  auto v = read_uint(UINT32_MAX, "u32");
  if (!v) return unexpected(std::move(v.error()));
  return static_cast<uint32_t>(*v);
}

Result<uint8_t, JsonError> JsonReader::read_u8() {
  auto v = read_uint(UINT8_MAX, "u8");
  if (!v) return unexpected(std::move(v.error()));
  return static_cast<uint8_t>(*v);
}

Result<int32_t, JsonError> JsonReader::read_i32() {
  auto v = read_int(INT32_MIN, INT32_MAX, "i32");
  if (!v) return unexpected(std::move(v.error()));
  return static_cast<int32_t>(*v);
}

Result<int8_t, JsonError> JsonReader::read_i8() {
  auto v = read_int(INT8_MIN, INT8_MAX, "i8");
  if (!v) return unexpected(std::move(v.error()));
  return static_cast<int8_t>(*v);
}

Result<double, JsonError> JsonReader::read_f64(std::string_view expected) {
  // Integers are accepted as well, so 1 and 1.0 read alike.
  int c = peek();
  if (c != '-' && !is_digit(c)) return unexpected(invalid_type(expected));
  auto n = read_number();
  if (!n) return unexpected(std::move(n.error()));
  return n->to_f64();
}

Result<float, JsonError> JsonReader::read_f32(std::string_view expected) {
  int c = peek();
  if (c != '-' && !is_digit(c)) return unexpected(invalid_type(expected));
  auto n = read_number();
  if (!n) return unexpected(std::move(n.error()));
  return n->to_f32();
}

Result<bool, JsonError> JsonReader::read_bool() {
  int c = peek();
  if (c != 't' && c != 'f') return unexpected(invalid_type("a boolean"));
  return read_true_or_false();
}

// Returns an owned copy, unlike read_key, whose result may be a view.
Result<std::string, JsonError> JsonReader::read_string(std::string_view expected) {
  if (peek() != '"') return unexpected(invalid_type(expected));
  std::string s;
  if (auto r = read_string_into(s); !r) return unexpected(std::move(r.error()));
  return s;
}

Result<bool, JsonError> JsonReader::take_null() {
  // False means that some other value is next and still has to be read. A word that starts with
  // 'n' but is not null is an error, not false.
  if (peek() != 'n') return false;
  if (auto r = read_null(); !r) return unexpected(std::move(r.error()));
  return true;
}

// ---------------------------------------------------------------- containers

Result<void, JsonError> JsonReader::enter() {
  // One unit always stays: entering with a single unit left fails, so a
  // document nests at most 127 deep.
  if (remaining_depth_ <= 1) return unexpected(error_peek("recursion limit exceeded"));
  // The unit comes back when end_array, end_object or skip_value passes the closing bracket. After
  // an error it stays spent.
  --remaining_depth_;
  return {};
}

Result<void, JsonError> JsonReader::begin_array() {
  // The depth is checked while the bracket is unread, so the error points at it.
  if (auto r = enter(); !r) return r;
  ++pos_;
  return {};
}

Result<void, JsonError> JsonReader::begin_object() {
  if (auto r = enter(); !r) return r;
  ++pos_;
  return {};
}

Result<bool, JsonError> JsonReader::next_element(bool& first) {
  // The caller starts with `first` true and reads one element after every true. For "[1,2]" the
  // results are true, true once the comma is consumed, then false. The ']' is left for end_array,
  // which also gives the depth back.
  int c = peek();
  if (c == -1) return unexpected(error_peek("EOF while parsing a list"));
  if (c == ']') return false;
  if (first) {
    first = false;
    return true;
  }
  if (c != ',') return unexpected(error_peek("expected `,` or `]`"));
  ++pos_;
  c = peek();
  // Checked here because a true result promises that an element follows the comma.
  if (c == ']') return unexpected(error_peek("trailing comma"));
  if (c == -1) return unexpected(error_peek("EOF while parsing a value"));
  return true;
}

Result<void, JsonError> JsonReader::end_array() {
  int c = peek();
  if (c == ']') {
    ++pos_;
    ++remaining_depth_;
    return {};
  }
  // Happens when the caller stops before the array does: another element is reported as trailing
  // characters, a bracket right after the comma as a trailing comma.
  if (c == ',') {
    ++pos_;
    if (peek() == ']') return unexpected(error_peek("trailing comma"));
    return unexpected(error_peek("trailing characters"));
  }
  if (c == -1) return unexpected(error_peek("EOF while parsing a list"));
  return unexpected(error_peek("expected `,` or `]`"));
}

Result<void, JsonError> JsonReader::end_fixed_array(size_t consumed) {
  // For callers that read a set number of elements. Without a further comma, or on input that is
  // not buffered, the plain closing rules apply; otherwise the rest is counted, and the result is
  // an error either way.
  if (!buffered() || peek() != ',') return end_array();
  // A buffered value is known to be well formed: count what is left.
  size_t extra = 0;
  // Elements were read before, so next_element has to ask for a comma at once.
  bool first = false;
  for (;;) {
    auto more = next_element(first);
    if (!more) return unexpected(std::move(more.error()));
    if (!*more) break;
    ++extra;
    if (auto r = skip_value(); !r) return r;
  }
  std::string expected = std::to_string(consumed) +
                         (consumed == 1 ? " element in sequence" : " elements in sequence");
  // With 2 elements consumed from "[1,2,3]", extra is 1 and the message reads "invalid length 3,
  // expected 2 elements in sequence".
  return unexpected(error_here(invalid_length_error(consumed + extra, expected).message));
}

Result<bool, JsonError> JsonReader::next_member(bool& first) {
  // Works like next_element, but true also promises that a quote is next, which read_key passes
  // over unchecked. The '}' is left for end_object.
  int c = peek();
  if (c == -1) return unexpected(error_peek("EOF while parsing an object"));
  if (c == '}') return false;
  if (first) {
    first = false;
    if (c != '"') return unexpected(error_peek("key must be a string"));
    return true;
  }
  if (c != ',') return unexpected(error_peek("expected `,` or `}`"));
  ++pos_;
  c = peek();
  if (c == '"') return true;
  if (c == '}') return unexpected(error_peek("trailing comma"));
  if (c == -1) return unexpected(error_peek("EOF while parsing a value"));
  return unexpected(error_peek("key must be a string"));
}

Result<void, JsonError> JsonReader::read_colon() {
  int c = peek();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c == -1) return unexpected(error_peek("EOF while parsing an object"));
  return unexpected(error_peek("expected `:`"));
}

Result<void, JsonError> JsonReader::end_object() {
  // Call it once next_member has returned false; a comma still waiting here is reported as a
  // trailing comma.
  int c = peek();
  if (c == '}') {
    ++pos_;
    ++remaining_depth_;
    return {};
  }
  if (c == ',') return unexpected(error_peek("trailing comma"));
  if (c == -1) return unexpected(error_peek("EOF while parsing an object"));
  return unexpected(error_peek("trailing characters"));
}

bool JsonReader::skip_plain_number_array() {
  // The depth a read would spend on the array, and that skip_value checks.
  if (peek() != '[' || remaining_depth_ <= 1) return false;
  // The scan begins after the '[' and its count includes the ']', so "[1,2]" gives 4 and the
  // cursor moves by 5. The depth is unchanged because the array is opened and closed in one step.
  const size_t n = plain_number_array_end({p_ + pos_ + 1, len_ - pos_ - 1});
  if (n == 0) return false;
  pos_ += 1 + n;
  return true;
}

Result<void, JsonError> JsonReader::skip_value() {
  // Iterative, so that skipping never recurses; the stack of open brackets
  // is bounded by the nesting budget.
  char open[kDepthBudget];
  // Number of containers now open; open[depth - 1] tells whether the innermost is an array or an
  // object.
  size_t depth = 0;
  std::string scratch;
  for (;;) {
    // A value starts here.
    int c = peek();
    switch (c) {
      case -1: return unexpected(error_peek("EOF while parsing a value"));
      case '"':
        // Null arguments check the escapes and UTF-8 without storing any text.
        if (auto r = scan_string(nullptr, nullptr); !r) return r;
        break;
      case 'n':
        if (auto r = read_null(); !r) return r;
        break;
      case 't':
      case 'f':
        if (auto r = read_true_or_false(); !r) return unexpected(std::move(r.error()));
        break;
      case '[':
      case '{': {
        // With too little depth left the shortcut is not tried, so enter below still reports the
        // limit.
        if (c == '[' && remaining_depth_ > 1) {
          const size_t n = plain_number_array_end({p_ + pos_ + 1, len_ - pos_ - 1});
          if (n != 0) {
            pos_ += 1 + n;
            break;
          }
        }
        if (auto r = enter(); !r) return r;
        ++pos_;
        open[depth++] = static_cast<char>(c);
        bool first = true;
        auto more = c == '[' ? next_element(first) : next_member(first);
        if (!more) return unexpected(std::move(more.error()));
        if (*more) {
          // The key and colon are consumed here, so the next turn of the loop starts at a value
          // for objects and arrays alike.
          if (c == '{') {
            if (auto r = read_key(scratch); !r) return unexpected(std::move(r.error()));
            if (auto r = read_colon(); !r) return r;
          }
          continue;
        }
        // An empty container: its closing bracket is next, so it is closed at once and counts as a
        // finished value.
        ++pos_;
        ++remaining_depth_;
        --depth;
        break;
      }
      default:
        if (c != '-' && !is_digit(c)) return unexpected(error_peek("expected value"));
        if (auto r = skip_number(); !r) return r;
        // Arrays of numbers (embeddings) are the bulk of skipped text: take
        // ",<number>" directly while the separator is bare; anything else
        // goes through the general steps below, which give the same errors.
        if (depth > 0 && open[depth - 1] == '[') {
          while (pos_ + 1 < len_ && p_[pos_] == ',' && (p_[pos_ + 1] == '-' || is_digit(p_[pos_ + 1]))) {
            ++pos_;
            if (auto r = skip_number(); !r) return r;
          }
        }
    }
    // A value ended: close what ends with it, or go on to the next one.
    for (;;) {
      // No container is open, so the value just finished is the one the caller asked to skip.
      if (depth == 0) return {};
      // At least one element or member has been passed in this container, so a comma or the
      // closing bracket must come next.
      bool first = false;
      bool in_array = open[depth - 1] == '[';
      auto more = in_array ? next_element(first) : next_member(first);
      if (!more) return unexpected(std::move(more.error()));
      if (*more) {
        if (!in_array) {
          if (auto r = read_key(scratch); !r) return unexpected(std::move(r.error()));
          if (auto r = read_colon(); !r) return r;
        }
        break;
      }
      // The closed container is itself a value of the one around it, so the loop goes round again
      // to look for what follows there.
      ++pos_;
      ++remaining_depth_;
      --depth;
    }
  }
}

Result<void, JsonError> JsonReader::finish() {
  // To be called after the top-level value; anything but the end of input is an error.
  if (peek() != -1) return unexpected(error_peek("trailing characters"));
  return {};
}

}  // namespace korvel::json
