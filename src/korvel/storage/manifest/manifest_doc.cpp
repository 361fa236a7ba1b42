#include "korvel/storage/manifest/manifest_doc.h"

#include <limits>

namespace korvel {

namespace {

using json::JsonReader;
using json::Presence;

constexpr json::Field<ManifestPointer> kPointerFields[] = {
    json::field<&ManifestPointer::version>("version"),
    json::field<&ManifestPointer::epoch>("epoch"),
    json::field<&ManifestPointer::manifest_path>("manifest_path"),
};
constexpr json::Record<ManifestPointer> kPointerRecord{"struct ManifestPointer", kPointerFields};

// The dictionary is stored as its names in id order and rebuilt from them.
struct LabelDictCodec {
  static Result<void, JsonError> read(JsonReader& r, LabelDict& v) {
    std::vector<std::string> names;
    KORVEL_TRY(json::Codec<std::vector<std::string>>::read(r, names));
    v = LabelDict::from_names(std::move(names));
    return {};
  }
  static void write(std::string& out, const LabelDict& v) {
    json::Codec<std::vector<std::string>>::write(out, v.names());
  }
};

using M = Manifest;
constexpr json::Field<M> kManifestFields[] = {
    json::field<&M::version>("version"),
    json::field<&M::epoch>("epoch"),
    json::field<&M::writer_id, json::UuidCodec>("writer_id"),
    json::field<&M::created_at, json::DateTimeCodec>("created_at"),
    json::field<&M::schema>("schema"),
    json::field<&M::ssts>("ssts", Presence::Defaulted),
    json::field<&M::wal_segments>("wal_segments", Presence::Defaulted),
    json::field<&M::label_dict, LabelDictCodec>("label_dict", Presence::Defaulted),
    json::field<&M::vector_indexes>("vector_indexes", Presence::Defaulted),
    json::field<&M::text_indexes>("text_indexes", Presence::Defaulted),
    json::field<&M::search_index_builds>("search_index_builds", Presence::Defaulted),
};
constexpr json::Record<M> kManifestRecord{"struct Manifest", kManifestFields};

}  // namespace

Manifest Manifest::successor(const Uuid& writer) const {
  Manifest next = *this;
  if (next.version != std::numeric_limits<uint64_t>::max()) ++next.version;
  next.writer_id = writer;
  next.created_at = UtcInstant::now();
  return next;
}

namespace manifest {

std::string encode_pointer(const ManifestPointer& p) {
  std::string out;
  json::write_record(out, p, kPointerRecord);
  return out;
}

Result<ManifestPointer, JsonError> decode_pointer(std::string_view bytes) {
  return json::read_document(bytes, [](JsonReader& r) { return json::read_record(r, kPointerRecord); });
}

Result<std::string, JsonError> encode_manifest(const Manifest& m) {
  // Refuse before writing anything: a record without a stored form would
  // make every later load of the namespace fail.
  for (const auto& v : m.vector_indexes) KORVEL_TRY(check_storable(v));
  for (const auto& d : m.ssts) KORVEL_TRY(check_storable(d.kind_specific));
  std::string out;
  out.reserve(512 + 1024 * m.ssts.size());
  json::write_record(out, m, kManifestRecord);
  return out;
}

Result<Manifest, JsonError> decode_manifest(std::string_view bytes) {
  return json::read_document(bytes,
                             [](JsonReader& r) { return json::read_record(r, kManifestRecord); });
}

}  // namespace manifest
}  // namespace korvel
