#include "korvel/core/json_value.h"

#include "korvel/core/json_writer.h"

namespace korvel::json {

Result<JsonValue, JsonError> JsonValue::read(JsonReader& r) {
  JsonValue out;
  int c = r.peek();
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
        auto item = read(r);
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
        std::string name(key);
        if (auto c = r.read_colon(); !c) return c;
        auto item = read(r);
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
  switch (n->kind) {
    case Number::Kind::U64: out.v = n->u; break;
    case Number::Kind::I64: out.v = n->i; break;
    case Number::Kind::F64: out.v = n->f; break;
  }
  return out;
}

void JsonValue::write(std::string& out) const {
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
