// The table-driven record reader and writer shared by every JSON record of
// the engine. A record is described once, as a table of fields (name, codec,
// presence); from it come the compact writer (keys in field order) and the
// lenient reader: the object form with keys in any order, unknown keys
// skipped, "duplicate field `{}`" before the repeated value is read and
// "missing field `{}`" for the first required field not seen; the positional
// form (an array of the values in field order, trailing defaulted values may
// be left off); and "invalid type: {}, expected struct X" for anything else.
//
//   constexpr json::Field<Pointer> kPointerFields[] = {
//       json::field<&Pointer::version>("version"),
//       json::field<&Pointer::path>("path"),
//       json::omittable_field<&Pointer::digest>("digest", json::Presence::Defaulted),
//   };
//   constexpr json::Record<Pointer> kPointerRecord{"struct Pointer", kPointerFields};
//
// A field's codec is json::Codec<member type> unless one is named; nested
// records get theirs with `template <> struct json::Codec<R> : json::RecordCodec<R, &kR> {};`.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "korvel/core/json_error.h"
#include "korvel/core/json_reader.h"
#include "korvel/core/json_writer.h"
#include "korvel/core/result.h"

namespace korvel::json {

enum class Presence : uint8_t {
  Required,   // absent: "missing field" (object) / "invalid length" (array)
  Defaulted,  // absent from either form: the record's default value
  Optional,   // an absent key gives the default; the positional form needs it
  Keyed,      // object form only, defaulted when absent; the positional form
              // ends before it (such fields come last)
};

template <class R>
struct Field {
  std::string_view name;  // written between quotes as is: no escapes needed
  Presence presence = Presence::Required;
  Result<void, JsonError> (*read)(JsonReader&, R&) = nullptr;
  void (*write)(std::string&, const R&) = nullptr;
  // When set and true, the writer leaves the key out.
  bool (*omit)(const R&) = nullptr;
};

// At most 64 fields (the reader tracks the fields seen in one word).
template <class R>
struct Record {
  std::string_view expecting;  // "struct NodeWriteRecord"
  std::span<const Field<R>> fields;
};

// ---- codecs: static read(JsonReader&, V&) and write(std::string&, const V&).

template <class V>
struct Codec;

template <>
struct Codec<bool> {
  static Result<void, JsonError> read(JsonReader& r, bool& v);
  static void write(std::string& out, bool v) { append_bool(out, v); }
};
template <>
struct Codec<uint64_t> {
  static Result<void, JsonError> read(JsonReader& r, uint64_t& v);
  static void write(std::string& out, uint64_t v) { append_u64(out, v); }
};
template <>
struct Codec<uint32_t> {
  static Result<void, JsonError> read(JsonReader& r, uint32_t& v);
  static void write(std::string& out, uint32_t v) { append_u64(out, v); }
};
template <>
struct Codec<uint8_t> {
  static Result<void, JsonError> read(JsonReader& r, uint8_t& v);
  static void write(std::string& out, uint8_t v) { append_u64(out, v); }
};
template <>
struct Codec<int64_t> {
  static Result<void, JsonError> read(JsonReader& r, int64_t& v);
  static void write(std::string& out, int64_t v) { append_i64(out, v); }
};
template <>
struct Codec<int32_t> {
  static Result<void, JsonError> read(JsonReader& r, int32_t& v);
  static void write(std::string& out, int32_t v) { append_i64(out, v); }
};
template <>
struct Codec<double> {
  static Result<void, JsonError> read(JsonReader& r, double& v);
  static void write(std::string& out, double v) { append_f64(out, v); }
};
template <>
struct Codec<float> {
  static Result<void, JsonError> read(JsonReader& r, float& v);
  static void write(std::string& out, float v) { append_f32(out, v); }
};
template <>
struct Codec<std::string> {
  static Result<void, JsonError> read(JsonReader& r, std::string& v);
  static void write(std::string& out, const std::string& v) { append_string(out, v); }
};

// A list as an array, element by element.
template <class V>
struct Codec<std::vector<V>> {
  static Result<void, JsonError> read(JsonReader& r, std::vector<V>& out) {
    out.clear();
    if constexpr (std::is_same_v<V, uint8_t> || std::is_same_v<V, uint32_t> || std::is_same_v<V, uint64_t>) {
      // Sketches are long arrays of small numbers: the common plain form in
      // one loop; any other form element by element below.
      if (r.read_uint_array_fast(std::numeric_limits<V>::max(), out)) return {};
    }
    return r.read_array("a sequence", [&](JsonReader& r) -> Result<void, JsonError> {
      V item{};
      if (auto e = Codec<V>::read(r, item); !e) return e;
      out.push_back(std::move(item));
      return {};
    });
  }
  static void write(std::string& out, const std::vector<V>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i > 0) out += ',';
      Codec<V>::write(out, v[i]);
    }
    out += ']';
  }
};

// An absent value as null.
template <class V>
struct Codec<std::optional<V>> {
  static Result<void, JsonError> read(JsonReader& r, std::optional<V>& out) {
    auto null = r.take_null();
    if (!null) return unexpected(std::move(null.error()));
    if (*null) {
      out.reset();
      return {};
    }
    V item{};
    if (auto e = Codec<V>::read(r, item); !e) return e;
    out = std::move(item);
    return {};
  }
  static void write(std::string& out, const std::optional<V>& v) {
    if (v) {
      Codec<V>::write(out, *v);
    } else {
      append_null(out);
    }
  }
};

// A map keyed by text as an object in key order; a repeated key replaces.
template <class V, class Cmp>
struct Codec<std::map<std::string, V, Cmp>> {
  static Result<void, JsonError> read(JsonReader& r, std::map<std::string, V, Cmp>& out) {
    out.clear();
    return r.read_object("a map", [&](JsonReader& r, std::string_view key) -> Result<void, JsonError> {
      std::string name(key);
      if (auto e = r.read_colon(); !e) return e;
      V item{};
      if (auto e = Codec<V>::read(r, item); !e) return e;
      out.insert_or_assign(std::move(name), std::move(item));
      return {};
    });
  }
  static void write(std::string& out, const std::map<std::string, V, Cmp>& m) {
    out += '{';
    bool first = true;
    for (const auto& [key, item] : m) {
      if (!first) out += ',';
      first = false;
      append_string(out, key);
      out += ':';
      Codec<V>::write(out, item);
    }
    out += '}';
  }
};

// ---- record reading and writing

namespace detail {
std::string positional_expecting(std::string_view expecting, size_t fields);
}  // namespace detail

template <class R>
void write_record(std::string& out, const R& rec, const Record<R>& record) {
  out += '{';
  bool first = true;
  for (const Field<R>& f : record.fields) {
    if (f.omit && f.omit(rec)) continue;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += f.name;
    out += "\":";
    f.write(out, rec);
  }
  out += '}';
}

// Reads the record at the reader's position into `rec`, whose values stand
// for the defaults of the fields that are not given.
template <class R>
Result<void, JsonError> read_record_into(JsonReader& r, R& rec, const Record<R>& record) {
  const size_t count = record.fields.size();
  size_t positional = 0;
  while (positional < count && record.fields[positional].presence != Presence::Keyed) ++positional;
  int c = r.peek();
  if (c == '{') {
    uint64_t seen = 0;
    auto member = [&](JsonReader& r, std::string_view key) -> Result<void, JsonError> {
      size_t i = 0;
      while (i < count && record.fields[i].name != key) ++i;
      if (i == count) {
        if (auto e = r.read_colon(); !e) return e;
        return r.skip_value();
      }
      if (seen & (uint64_t{1} << i)) return unexpected(duplicate_field_error(record.fields[i].name));
      seen |= uint64_t{1} << i;
      if (auto e = r.read_colon(); !e) return e;
      return record.fields[i].read(r, rec);
    };
    auto all_required = [&]() -> Result<void, JsonError> {
      for (size_t i = 0; i < count; ++i) {
        if (!(seen & (uint64_t{1} << i)) && record.fields[i].presence == Presence::Required) {
          return unexpected(missing_field_error(record.fields[i].name));
        }
      }
      return {};
    };
    return r.read_object(record.expecting, member, all_required);
  }
  if (c == '[') {
    if (auto e = r.begin_array(); !e) return e;
    bool ended = false;
    auto values = [&]() -> Result<void, JsonError> {
      bool first = true;
      for (size_t i = 0; i < positional; ++i) {
        if (!ended) {
          auto more = r.next_element(first);
          if (!more) return unexpected(std::move(more.error()));
          ended = !*more;
        }
        if (ended) {
          if (record.fields[i].presence == Presence::Defaulted) continue;
          return unexpected(
              invalid_length_error(i, detail::positional_expecting(record.expecting, positional)));
        }
        if (auto e = record.fields[i].read(r, rec); !e) return e;
      }
      return {};
    };
    if (auto e = values(); !e) return unexpected(r.settle(std::move(e.error()), ']'));
    return ended ? r.end_array() : r.end_fixed_array(positional);
  }
  return unexpected(r.invalid_type(record.expecting));
}

template <class R>
Result<R, JsonError> read_record(JsonReader& r, const Record<R>& record) {
  R rec{};
  if (auto e = read_record_into(r, rec, record); !e) return unexpected(std::move(e.error()));
  return rec;
}

// A whole document holding one record; only whitespace may follow it.
template <class R>
Result<R, JsonError> record_from_slice(std::string_view input, const Record<R>& record) {
  JsonReader r(input);
  R rec{};
  if (auto e = read_record_into(r, rec, record); !e) return unexpected(r.locate(std::move(e.error())));
  if (auto e = r.finish(); !e) return unexpected(std::move(e.error()));
  return rec;
}

template <class R, const Record<R>* Layout>
struct RecordCodec {
  static Result<void, JsonError> read(JsonReader& r, R& v) { return read_record_into(r, v, *Layout); }
  static void write(std::string& out, const R& v) { write_record(out, v, *Layout); }
};

// ---- field declarations

namespace detail {
template <class M>
struct member_of;
template <class C, class V>
struct member_of<V C::*> {
  using record = C;
  using value = V;
};
}  // namespace detail

// A field stored in the member `Member`, read and written by codec `C`.
template <auto Member,
          class C = Codec<typename detail::member_of<decltype(Member)>::value>>
constexpr Field<typename detail::member_of<decltype(Member)>::record> field(
    std::string_view name, Presence presence = Presence::Required) {
  using R = typename detail::member_of<decltype(Member)>::record;
  return Field<R>{
      name,
      presence,
      [](JsonReader& r, R& rec) -> Result<void, JsonError> { return C::read(r, rec.*Member); },
      [](std::string& out, const R& rec) { C::write(out, rec.*Member); },
      nullptr,
  };
}

// An optional member whose key the writer leaves out when it holds nothing.
template <auto Member,
          class C = Codec<typename detail::member_of<decltype(Member)>::value>>
constexpr Field<typename detail::member_of<decltype(Member)>::record> omittable_field(
    std::string_view name, Presence presence = Presence::Defaulted) {
  using R = typename detail::member_of<decltype(Member)>::record;
  Field<R> f = field<Member, C>(name, presence);
  f.omit = [](const R& rec) { return !(rec.*Member).has_value(); };
  return f;
}

// ---- enumerations

// An enumeration value written as its spelling: a JSON string, or an object
// with that one key and the value null. Returns the index of the spelling.
// Another spelling: "unknown variant `{}`, expected {}"; another kind of
// value: the invalid-type message with `expecting`.
Result<size_t, JsonError> read_unit_variant(JsonReader& r, std::span<const std::string_view> names,
                                            std::string_view expecting);

// For enumerations with payloads: the spelling of a string or of the single
// key of an object. In the object form the reader stands after the colon,
// at the payload; `end_variant` then requires the closing brace.
struct VariantTag {
  size_t index = 0;
  bool in_object = false;
};
Result<VariantTag, JsonError> begin_variant(JsonReader& r, std::span<const std::string_view> names,
                                            std::string_view expecting);
Result<void, JsonError> end_variant(JsonReader& r, const VariantTag& tag);

}  // namespace korvel::json
