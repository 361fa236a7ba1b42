// Sample records shared by the record codec's tests and its randomised test.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "korvel/core/json_record.h"
#include "korvel/core/json_value.h"

namespace korvel::json {
namespace {

// A record with every kind of field the catalog needs.
enum class Color { Red, Green };
// Must stand in the order of Color's enumerators: reading casts the index found here to a Color,
// and writing uses the Color as the index.
constexpr std::string_view kColorNames[] = {"red", "green"};

// Reads a color by name through its place in kColorNames, so both "green" and {"green":null} give
// index 1, Color::Green. Writing uses the bare string form alone.
struct ColorCodec {
  static Result<void, JsonError> read(JsonReader& r, Color& c) {
    auto i = read_unit_variant(r, kColorNames, "enum Color");
    if (!i) return unexpected(std::move(i.error()));
    c = static_cast<Color>(*i);
    return {};
  }
  static void write(std::string& out, Color c) {
    append_string(out, kColorNames[static_cast<size_t>(c)]);
  }
};

struct Inner {
  uint32_t dim = 0;
  std::string tag;
};
// Without dim the read fails, while a missing tag stays empty: [7] reads as dim 7 and tag "".
constexpr Field<Inner> kInnerFields[] = {
    field<&Inner::dim>("dim"),
    field<&Inner::tag>("tag", Presence::Defaulted),
};
constexpr Record<Inner> kInnerRecord{"struct Inner", kInnerFields};

}  // namespace

// Stands outside the unnamed namespace because a specialization must be declared in a namespace
// that encloses its template. It also has to come before kSampleFields, whose inner field needs a
// codec for Inner.
template <>
struct Codec<Inner> : RecordCodec<Inner, &kInnerRecord> {};

namespace {

struct Sample {
  uint64_t id = 0;
  std::string name;
  std::vector<uint32_t> counts;
  std::optional<Inner> inner;
  std::optional<uint64_t> digest;
  Color color = Color::Red;
};
// The order here is the order of the positional form, of the written keys and of the search for a
// missing field. An empty inner is written as null, an empty digest is left out altogether. Moving
// an entry changes what [1,"a",[],[7],5,"green"] means.
constexpr Field<Sample> kSampleFields[] = {
    field<&Sample::id>("id"),
    field<&Sample::name>("name"),
    field<&Sample::counts>("counts", Presence::Defaulted),
    field<&Sample::inner>("inner", Presence::Optional),
    omittable_field<&Sample::digest>("digest"),
    field<&Sample::color, ColorCodec>("color", Presence::Defaulted),
};
constexpr Record<Sample> kSampleRecord{"struct Sample", kSampleFields};

// "ok: " and the record written back, or the error text.
inline std::string read_sample(std::string_view text) {
  auto s = record_from_slice(text, kSampleRecord);
  if (!s) return s.error().to_string();
  std::string out = "ok: ";
  write_record(out, *s, kSampleRecord);
  return out;
}

// An internally tagged record: the tag may stand anywhere, so the other
// members are kept as generic values and read once the tag is known.
struct Rect {
  uint32_t w = 0;
  uint32_t h = 0;
};
constexpr Field<Rect> kRectFields[] = {field<&Rect::w>("w"), field<&Rect::h>("h")};
constexpr Record<Rect> kRectRecord{"struct variant Shape::Rect", kRectFields};
constexpr std::string_view kShapeNames[] = {"rect"};

// Takes the tag out first and then reads what is left as a plain Rect record. For
// {"h":2,"w":1,"kind":"rect"} the members h and w are kept in a JsonValue, and read_buffered runs
// the record read over them.
struct ShapeCodec {
  static Result<void, JsonError> read(JsonReader& r, Rect& out) {
    JsonValue rest;
    int c = r.peek();
    if (c == '[') {
      auto all = JsonValue::read(r);
      if (!all) return unexpected(std::move(all.error()));
      auto& items = std::get<JsonValue::Array>(all->v);
      // The copy below starts at the second element, so an empty array has to be turned away
      // first. ["rect",1,2] leaves [1,2] for w and h.
      if (items.empty()) return unexpected(missing_field_error("kind"));
      rest.v = JsonValue::Array(items.begin() + 1, items.end());
    } else {
      bool have_kind = false;
      JsonValue::Object kept;
      auto e = r.read_object(
          "internally tagged enum Shape",
          [&](JsonReader& r, std::string_view key) -> Result<void, JsonError> {
            if (key == "kind") {
              // Checked before the colon and the value, so a second kind fails as a duplicate
              // whatever its value is.
              if (have_kind) return unexpected(duplicate_field_error("kind"));
              have_kind = true;
              if (auto e = r.read_colon(); !e) return e;
              auto tag = read_unit_variant(r, kShapeNames, "variant identifier");
              if (!tag) return unexpected(std::move(tag.error()));
              return {};
            }
            // The key is only a view, while the kept member outlives this callback, so the name is
            // copied before the reader moves on.
            std::string name(key);
            if (auto e = r.read_colon(); !e) return e;
            auto v = JsonValue::read(r);
            if (!v) return unexpected(std::move(v.error()));
            kept.emplace_back(std::move(name), std::move(*v));
            return {};
          },
          [&]() -> Result<void, JsonError> {
            // Runs at the closing brace, since the tag may be the last member.
            if (!have_kind) return unexpected(missing_field_error("kind"));
            return {};
          });
      if (!e) return e;
      rest.v = std::move(kept);
    }
    auto rect = read_buffered(rest, [](JsonReader& sub) { return read_record(sub, kRectRecord); });
    if (!rect) return unexpected(std::move(rect.error()));
    out = *rect;
    return {};
  }
  static void write(std::string& out, const Rect& r) {
    out += "{\"kind\":\"rect\",\"w\":";
    append_u64(out, r.w);
    out += ",\"h\":";
    append_u64(out, r.h);
    out += '}';
  }
};

struct Holder {
  Rect shape;
  uint64_t n = 0;
};
// Only shape is required; without n the member keeps its initial 0.
constexpr Field<Holder> kHolderFields[] = {
    field<&Holder::shape, ShapeCodec>("shape"),
    field<&Holder::n>("n", Presence::Defaulted),
};
constexpr Record<Holder> kHolderRecord{"struct Holder", kHolderFields};

}  // namespace
}  // namespace korvel::json
