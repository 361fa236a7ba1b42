/*
 * Converts UUIDs and UTC instants to and from quoted JSON strings. The codec reads go through the
 * free read functions and the field writers through the codec writes, so each format is handled in
 * one place.
 */
#include "korvel/storage/manifest/catalog_json.h"

namespace korvel::json {

// Adds no comma or brace; the caller places the separators.
void write_uuid_field(std::string& out, std::string_view key, const Uuid& id) {
  append_string(out, key);
  out += ':';
  UuidCodec::write(out, id);
}

Result<Uuid, JsonError> read_uuid(JsonReader& r) {
  // Peeking first reports a number or null as a wrong type, not as a malformed UUID.
  if (r.peek() != '"') return unexpected(r.invalid_type("a formatted UUID string"));
  std::string text;
  if (auto e = r.read_string_into(text); !e) return unexpected(std::move(e.error()));
  auto id = parse_uuid(text);
  if (!id) return unexpected(r.error_here("UUID parsing failed: " + id.error()));
  return *id;
}

void write_datetime_field(std::string& out, std::string_view key, const UtcInstant& t) {
  append_string(out, key);
  out += ':';
  DateTimeCodec::write(out, t);
}

Result<UtcInstant, JsonError> read_datetime(JsonReader& r) {
  if (r.peek() != '"') return unexpected(r.invalid_type("an RFC 3339 formatted date and time string"));
  std::string text;
  if (auto e = r.read_string_into(text); !e) return unexpected(std::move(e.error()));
  auto t = rfc3339::parse(text);
  if (!t) return unexpected(r.error_here(t.error().to_string()));
  return *t;
}

Result<void, JsonError> UuidCodec::read(JsonReader& r, Uuid& v) {
  auto id = read_uuid(r);
  if (!id) return unexpected(std::move(id.error()));
  v = *id;
  return {};
}

void UuidCodec::write(std::string& out, const Uuid& v) {
  // Nothing is escaped here, so the appended text must hold no quote or backslash.
  out += '"';
  v.append_to(out);
  out += '"';
}

Result<void, JsonError> DateTimeCodec::read(JsonReader& r, UtcInstant& v) {
  auto t = read_datetime(r);
  if (!t) return unexpected(std::move(t.error()));
  // Assigned only after a successful parse, so a failed read leaves v unchanged.
  v = *t;
  return {};
}

void DateTimeCodec::write(std::string& out, const UtcInstant& v) {
  out += '"';
  rfc3339::append(out, v);
  out += '"';
}

}  // namespace korvel::json
