/*
 * Turns an SstDescriptor into its manifest JSON and back. One table, kFields, drives both
 * directions: encode_sst_descriptor and decode_sst_descriptor hand it, wrapped in kRecord, to the
 * generic record writer and reader. The two range keys go through KeyCodec, which stores their raw
 * bytes as base64 text.
 */
#include "korvel/storage/manifest/sst_descriptor.h"

#include <algorithm>

#include "korvel/core/base64.h"

namespace korvel {

namespace {

using json::JsonReader;
using json::Presence;

struct KeyCodec {
  static Result<void, JsonError> read(JsonReader& r, SstKey& v) {
    v = KORVEL_TRY(manifest::decode_sst_key(r));
    return {};
  }
  static void write(std::string& out, const SstKey& v) { manifest::encode_sst_key(out, v); }
};

using D = SstDescriptor;
// The strings are the spelling in stored manifests: a member may be renamed, its string may not.
// The last four fields are omittable because an absent one is left out of the record.
constexpr json::Field<D> kFields[] = {
    json::field<&D::id, json::UuidCodec>("id"),
    json::field<&D::kind>("kind"),
    json::field<&D::scope>("scope"),
    json::field<&D::level>("level"),
    json::field<&D::path>("path"),
    json::field<&D::size_bytes>("size_bytes"),
    json::field<&D::row_count>("row_count"),
    json::field<&D::created_at, json::DateTimeCodec>("created_at"),
    json::field<&D::min_key, KeyCodec>("min_key"),
    json::field<&D::max_key, KeyCodec>("max_key"),
    json::field<&D::min_lsn>("min_lsn"),
    json::field<&D::max_lsn>("max_lsn"),
    json::field<&D::schema_version_min>("schema_version_min"),
    json::field<&D::schema_version_max>("schema_version_max"),
    json::field<&D::property_stats>("property_stats", Presence::Defaulted),
    json::field<&D::kind_specific>("kind_specific"),
    json::field<&D::bloom>("bloom", Presence::Defaulted),
    json::field<&D::unique_property_indices>("unique_property_indices", Presence::Defaulted),
    json::field<&D::equality_property_indices>("equality_property_indices", Presence::Defaulted),
    json::field<&D::label_index>("label_index", Presence::Defaulted),
    json::field<&D::node_locator>("node_locator", Presence::Defaulted),
    json::field<&D::per_label_property_stats>("per_label_property_stats", Presence::Defaulted),
    json::omittable_field<&D::xxh3>("xxh3", Presence::Keyed),
    json::omittable_field<&D::xxh3_parts>("xxh3_parts", Presence::Keyed),
    json::omittable_field<&D::term_directory>("term_directory", Presence::Keyed),
    json::omittable_field<&D::footer_xxh3>("footer_xxh3", Presence::Keyed),
};
constexpr json::Record<D> kRecord{"struct SstDescriptor", kFields};

}  // namespace

// Indexes the spellings by the enumerator's number, so both lists must keep the same order:
// EdgesInv is 2 and names[2] is "EdgesInv".
const char* sst_kind_name(SstKind k) {
  return json::SstKindSpellings::names[static_cast<size_t>(k)].data();
}

namespace manifest {

Result<void, JsonError> encode_sst_descriptor(std::string& out, const SstDescriptor& d) {
  // Checked before anything is appended, so a refused descriptor adds nothing to `out`.
  KORVEL_TRY(check_storable(d.kind_specific));
  json::write_record(out, d, kRecord);
  return {};
}

Result<SstDescriptor, JsonError> decode_sst_descriptor(JsonReader& r) {
  return json::read_record(r, kRecord);
}

// Base64 text holds no character that JSON must escape, so plain quotes suffice. 16 bytes make six
// groups of four characters, the last one padded.
void encode_sst_key(std::string& out, const SstKey& key) {
  out += '"';
  out += base64::encode(std::span<const uint8_t>(key));
  out += '"';
}

Result<SstKey, JsonError> decode_sst_key(JsonReader& r) {
  if (r.peek() != '"') return unexpected(r.invalid_type("a base64 string"));
  std::string text;
  KORVEL_TRY(r.read_string_into(text));
  auto bytes = base64::decode(text);
  if (!bytes) return unexpected(r.error_here(bytes.error().to_string()));
  // The copy below fills a fixed 16-byte array, so the length must match exactly first; "AAAA"
  // decodes to 3 bytes and is refused.
  if (bytes->size() != 16) {
    return unexpected(r.error_here("expected 16 bytes, got " + std::to_string(bytes->size())));
  }
  SstKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace manifest

namespace json {

// Writes no comma or brace; the caller places the separators.
void write_sst_kind_field(std::string& out, SstKind k) {
  out += "\"kind\":";
  Codec<SstKind>::write(out, k);
}

Result<SstKind, JsonError> read_sst_kind(JsonReader& r) {
  SstKind k{};
  KORVEL_TRY(Codec<SstKind>::read(r, k));
  return k;
}

KORVEL_CATALOG_RECORD_CODEC(SstDescriptor, kRecord)

}  // namespace json
}  // namespace korvel
