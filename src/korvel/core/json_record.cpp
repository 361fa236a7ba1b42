/*
 * Out-of-line half of the record codecs: scalar reads that hand the work to JsonReader, and the
 * reading of enumerations written as a string or as a one-key object. A variant is read in order:
 * begin_variant matches the spelling and stops at the payload, the caller reads that payload, and
 * end_variant closes the object. The VariantTag carries between them whether there is a brace to
 * close.
 */
#include "korvel/core/json_record.h"

namespace korvel::json {

namespace {
// Stores only on success, so a failed read leaves the target's earlier value in place.
template <class T, class F>
Result<void, JsonError> assign(T& out, F&& read) {
  auto v = read();
  if (!v) return unexpected(std::move(v.error()));
  out = *v;
  return {};
}
}  // namespace

Result<void, JsonError> Codec<bool>::read(JsonReader& r, bool& v) {
  return assign(v, [&] { return r.read_bool(); });
}
Result<void, JsonError> Codec<uint64_t>::read(JsonReader& r, uint64_t& v) {
  return assign(v, [&] { return r.read_u64(); });
}
Result<void, JsonError> Codec<uint32_t>::read(JsonReader& r, uint32_t& v) {
  return assign(v, [&] { return r.read_u32(); });
}
Result<void, JsonError> Codec<uint8_t>::read(JsonReader& r, uint8_t& v) {
  return assign(v, [&] { return r.read_u8(); });
}
Result<void, JsonError> Codec<int64_t>::read(JsonReader& r, int64_t& v) {
  return assign(v, [&] { return r.read_i64(); });
}
Result<void, JsonError> Codec<int32_t>::read(JsonReader& r, int32_t& v) {
  return assign(v, [&] { return r.read_i32(); });
}
Result<void, JsonError> Codec<double>::read(JsonReader& r, double& v) {
  return assign(v, [&] { return r.read_f64(); });
}
Result<void, JsonError> Codec<float>::read(JsonReader& r, float& v) {
  return assign(v, [&] { return r.read_f32(); });
}
Result<void, JsonError> Codec<std::string>::read(JsonReader& r, std::string& v) {
  if (r.peek() != '"') return unexpected(r.invalid_type("a string"));
  // read_string_into appends, so old text must go first.
  v.clear();
  return r.read_string_into(v);
}

// For example, "struct Pointer" and 3 give "struct Pointer with 3 elements".
std::string detail::positional_expecting(std::string_view expecting, size_t fields) {
  std::string s(expecting);
  s += " with ";
  s += std::to_string(fields);
  s += fields == 1 ? " element" : " elements";
  return s;
}

Result<VariantTag, JsonError> begin_variant(JsonReader& r, std::span<const std::string_view> names,
                                            std::string_view expecting) {
  VariantTag tag;
  int c = r.peek();
  if (c != '"' && c != '{') return unexpected(r.invalid_type(expecting));
  if (c == '{') {
    if (auto e = r.begin_object(); !e) return unexpected(std::move(e.error()));
    // Also stops an empty object, whose next byte is '}'.
    if (r.peek() != '"') return unexpected(r.invalid_type("variant identifier"));
    tag.in_object = true;
  }
  std::string scratch;
  auto name = r.read_key(scratch);
  if (!name) return unexpected(std::move(name.error()));
  while (tag.index < names.size() && names[tag.index] != *name) ++tag.index;
  // An index equal to the table size means no spelling matched. The error is placed here, just
  // after the name, since an unplaced one would be settled later by an enclosing reader.
  if (tag.index == names.size()) {
    return unexpected(r.error_here(unknown_variant_error(*name, names).message));
  }
  if (tag.in_object) {
    if (auto e = r.read_colon(); !e) return unexpected(std::move(e.error()));
  }
  return tag;
}

Result<void, JsonError> end_variant(JsonReader& r, const VariantTag& tag) {
  if (!tag.in_object) return {};
  int c = r.peek();
  if (c == '}') return r.end_object();
  if (c == -1) return unexpected(r.error_here("EOF while parsing an object"));
  // A second key ends here too: in {"a":null,"b":1} the comma stands where '}' must.
  return unexpected(r.error_here("expected value"));
}

Result<size_t, JsonError> read_unit_variant(JsonReader& r, std::span<const std::string_view> names,
                                            std::string_view expecting) {
  auto tag = begin_variant(r, names, expecting);
  if (!tag) return unexpected(std::move(tag.error()));
  if (tag->in_object) {
    auto null = r.take_null();
    if (!null) return unexpected(std::move(null.error()));
    // take_null consumed nothing, so the message can describe the payload: {"a":5} reports integer
    // `5`, expected unit.
    if (!*null) return unexpected(r.invalid_type("unit"));
  }
  if (auto e = end_variant(r, *tag); !e) return unexpected(std::move(e.error()));
  return tag->index;
}

}  // namespace korvel::json
