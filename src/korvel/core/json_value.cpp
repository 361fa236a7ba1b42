/*
 * Turns JSON text into a tree of JsonValue nodes and the tree back into text. Reading peeks at one
 * byte, picks the reader call for that shape and recurses through the array and object callbacks,
 * with one optional counter shared by all levels. Containers are built in locals and moved into
 * the result once complete, so a failed read yields an error and no partial tree. Lookups and
 * writing leave the tree unchanged.
 */
#include "korvel/core/json_value.h"

#include "korvel/core/json_writer.h"

namespace korvel::json {

Result<JsonValue, JsonError> JsonValue::read(JsonReader& r) { return read_counted(r, nullptr); }

Result<JsonValue, JsonError> JsonValue::read(JsonReader& r, size_t& value_budget) {
  return read_counted(r, &value_budget);
}

// A null budget means no limit on the count. Otherwise the unit is taken before the value is
// parsed: with 3 left, [1,2] just fits (the array, 1 and 2), while [1,2,3] fails on reaching the
// 3.
Result<JsonValue, JsonError> JsonValue::read_counted(JsonReader& r, size_t* budget) {
  JsonValue out;
  int c = r.peek();
  if (budget != nullptr) {
    if (*budget == 0) return unexpected(r.error_peek("too many values"));
    --*budget;
  }
  switch (c) {
    case -1: return unexpected(r.error_peek("EOF while parsing a value"));
    case 'n': {
      if (auto e = r.read_null(); !e) return unexpected(std::move(e.error()));
      return out;
    }
    case 't':
    case 'f': {
      auto b = r.read_true_or_false();
      if (!b) return unexpected(std::move(b.error()));
      out.v = *b;
      return out;
    }
    case '"': {
      std::string s;
      if (auto e = r.read_string_into(s); !e) return unexpected(std::move(e.error()));
      out.v = std::move(s);
      return out;
    }
    case '[': {
      Array items;
      auto e = r.read_array("a sequence", [&](JsonReader& r) -> Result<void, JsonError> {
        auto item = read_counted(r, budget);
        if (!item) return unexpected(std::move(item.error()));
        items.push_back(std::move(*item));
        return {};
      });
      if (!e) return unexpected(std::move(e.error()));
      out.v = std::move(items);
      return out;
    }
    case '{': {
      Object members;
      auto e = r.read_object("a map", [&](JsonReader& r, std::string_view key) -> Result<void, JsonError> {
        // The key arrives as a view, so it is copied before reading on; the member then does not
        // rely on the view outliving the nested read.
        std::string name(key);
        if (auto c = r.read_colon(); !c) return c;
        auto item = read_counted(r, budget);
        if (!item) return unexpected(std::move(item.error()));
        members.emplace_back(std::move(name), std::move(*item));
        return {};
      });
      if (!e) return unexpected(std::move(e.error()));
      out.v = std::move(members);
      return out;
    }
    default: break;
  }
  if (c != '-' && (c < '0' || c > '9')) return unexpected(r.error_peek("expected value"));
  auto n = r.read_number();
  if (!n) return unexpected(std::move(n.error()));
  // The type assigned picks the variant alternative, and operator== compares alternatives too: 5
  // held as uint64_t differs from 5 held as int64_t.
  switch (n->kind) {
    case Number::Kind::U64: out.v = n->u; break;
    case Number::Kind::I64: out.v = n->i; break;
    case Number::Kind::F64: out.v = n->f; break;
  }
  return out;
}

const JsonValue* JsonValue::find(std::string_view key) const {
  const auto* members = std::get_if<Object>(&v);
  if (members == nullptr) return nullptr;
  const JsonValue* found = nullptr;
  // There is no early exit, so the last match wins: in {"a":1,"a":2} the key a gives 2.
  for (const auto& [name, item] : *members)
    if (name == key) found = &item;
  return found;
}

std::span<const JsonValue> JsonValue::items() const {
  if (const auto* items = std::get_if<Array>(&v)) return *items;
  return {};
}

std::optional<std::string> JsonValue::text() const {
  switch (kind()) {
    case Kind::String: return std::get<std::string>(v);
    case Kind::U64: return std::to_string(std::get<uint64_t>(v));
    case Kind::I64: return std::to_string(std::get<int64_t>(v));
    default: return std::nullopt;
  }
}

std::optional<std::string> JsonValue::member_text(std::string_view key) const {
  const JsonValue* member = find(key);
  return member ? member->text() : std::nullopt;
}

Result<JsonValue, JsonError> value_from_slice(std::string_view input, size_t max_values) {
  JsonReader r(input);
  // The by-value parameter serves as the running counter, so the caller's limit stays as it was.
  auto value = JsonValue::read(r, max_values);
  if (!value) return unexpected(r.locate(std::move(value.error())));
  if (auto e = r.finish(); !e) return unexpected(std::move(e.error()));
  return value;
}

void JsonValue::write(std::string& out) const {
  // kind() casts the variant's index, so Kind and the variant's alternatives must stay in the same
  // order; otherwise std::get would throw here.
  switch (kind()) {
    case Kind::Null: append_null(out); break;
    case Kind::Bool: append_bool(out, std::get<bool>(v)); break;
    case Kind::U64: append_u64(out, std::get<uint64_t>(v)); break;
    case Kind::I64: append_i64(out, std::get<int64_t>(v)); break;
    case Kind::F64: append_f64(out, std::get<double>(v)); break;
    case Kind::String: append_string(out, std::get<std::string>(v)); break;
    case Kind::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : std::get<Array>(v)) {
        if (!first) out += ',';
        first = false;
        item.write(out);
      }
      out += ']';
      break;
    }
    case Kind::Object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : std::get<Object>(v)) {
        if (!first) out += ',';
        first = false;
        append_string(out, key);
        out += ':';
        item.write(out);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace korvel::json
