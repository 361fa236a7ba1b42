/*
 * Computes, without building any text, the fewest bytes a property map's JSON can take, and
 * refuses the map when even that exceeds the record limit. min_json_size and min_value call each
 * other down through nested maps and lists. Sums go through a saturating add, so a huge total
 * sticks at the maximum instead of wrapping to a small one that would pass. Passing doesn't prove
 * that the encoded record fits.
 */
#include "korvel/storage/session/record_limit.h"

#include <string>

namespace korvel::record_limit {

namespace {

uint64_t add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

uint64_t digits(uint8_t b) { return b >= 100 ? 3 : b >= 10 ? 2 : 1; }

// `n` items of at least `each` characters, comma separated, in brackets.
uint64_t items(uint64_t n, uint64_t each) {
  // Returning early keeps n - 1 from wrapping. Three one-character items give 2 + 2 + 3 = 7, as in
  // [1,2,3].
  if (n == 0) return 2;
  const uint64_t body = each != 0 && n > std::numeric_limits<uint64_t>::max() / each
                            ? std::numeric_limits<uint64_t>::max()
                            : n * each;
  return add(2, add(n - 1, body));
}

uint64_t min_value(const PropertyValue& value) {
  switch (value.kind()) {
    case PropertyKind::Null:
    case PropertyKind::Bool: return 4;
    case PropertyKind::I64:
    case PropertyKind::F64: return 1;
    case PropertyKind::Str: return add(value.get_if<std::string>()->size(), 2);
    case PropertyKind::Bytes: {
      const ByteString& bytes = *value.get_if<ByteString>();
      // With a width of 0 this counts only brackets and commas; the loop adds the digits. Bytes 7
      // and 200 give 3 + 11 + 1 + 3 = 18.
      uint64_t n = add(items(bytes.size(), 0), 11);  // {"$bytes":[...]}
      for (uint8_t b : bytes) n = add(n, digits(b));
      return n;
    }
    case PropertyKind::Vec: return items(value.get_if<std::vector<float>>()->size(), 1);
    case PropertyKind::VecI8: return add(items(value.get_if<VecI8>()->codes.size(), 1), 15);
    case PropertyKind::Date:
    case PropertyKind::DateTime: return 10;
    case PropertyKind::List: {
      const PropertyList& list = *value.get_if<PropertyList>();
      uint64_t n = add(items(list.size(), 0), 10);  // {"$list":[...]}
      for (const PropertyValue& item : list) n = add(n, min_value(item));
      return n;
    }
    case PropertyKind::Map: return add(min_json_size(*value.get_if<PropertyMap>()), 9);
  }
  return 1;
}

}  // namespace

uint64_t min_json_size(const PropertyMap& map) {
  uint64_t n = items(map.size(), 0);
  // The 3 covers the name's quotes and colon: {"a":1} is 2 + 4 + 1 = 7.
  for (const auto& [name, value] : map) n = add(n, add(add(name.size(), 3), min_value(value)));
  return n;
}

uint64_t max_vector_items(size_t name_size) {
  // {"name":[n numbers]}: 2 braces, the quoted name and its colon, and at
  // least 2n + 1 for the list (one digit per number, commas, brackets).
  const uint64_t fixed = add(uint64_t{name_size}, 6);
  // A one-byte name gives (4294967295 - 7) / 2 = 2147483644 numbers.
  return fixed >= kMaxRecordPayload ? 0 : (kMaxRecordPayload - fixed) / 2;
}

CoreError too_large(uint64_t size, bool at_least) {
  return CoreError::type(std::string("record too large: ") + (at_least ? "at least " : "") +
                         std::to_string(size) + " bytes exceed the WAL record limit of " +
                         std::to_string(kMaxRecordPayload) + " bytes");
}

Result<void, CoreError> check(const PropertyMap& map) {
  const uint64_t n = min_json_size(map);
  if (n > kMaxRecordPayload) return unexpected(too_large(n, true));
  return {};
}

}  // namespace korvel::record_limit
