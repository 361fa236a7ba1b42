#include "korvel/storage/wal/write_record.h"

#include <string>

#include "korvel/core/json_record.h"
#include "korvel/storage/wal/value_json.h"

namespace korvel {

namespace {

using json::Presence;

constexpr json::Field<NodeWriteRecord> kNodeFields[] = {
    json::field<&NodeWriteRecord::properties, value_json::PropertyMapCodec>("properties",
                                                                            Presence::Defaulted),
    json::field<&NodeWriteRecord::schema_version>("schema_version", Presence::Defaulted),
    json::field<&NodeWriteRecord::labels>("labels", Presence::Defaulted),
};
constexpr json::Record<NodeWriteRecord> kNodeRecord{"struct NodeWriteRecord", kNodeFields};

constexpr json::Field<EdgeWriteRecord> kEdgeFields[] = {
    json::field<&EdgeWriteRecord::properties, value_json::PropertyMapCodec>("properties",
                                                                            Presence::Defaulted),
    json::field<&EdgeWriteRecord::schema_version>("schema_version", Presence::Defaulted),
};
constexpr json::Record<EdgeWriteRecord> kEdgeRecord{"struct EdgeWriteRecord", kEdgeFields};

// The property names a projected read keeps; set only for the duration of
// one from_json call on this thread.
thread_local std::span<const std::string> t_projected_names;

struct ProjectedPropertyMapCodec {
  static Result<void, JsonError> read(json::JsonReader& r, PropertyMap& map) {
    auto m = value_json::read_property_map(r, t_projected_names);
    if (!m) return unexpected(std::move(m.error()));
    map = std::move(*m);
    return {};
  }
  static void write(std::string& out, const PropertyMap& map) { value_json::write_property_map(map, out); }
};

constexpr json::Field<NodeWriteRecord> kProjectedNodeFields[] = {
    json::field<&NodeWriteRecord::properties, ProjectedPropertyMapCodec>("properties",
                                                                         Presence::Defaulted),
    json::field<&NodeWriteRecord::schema_version>("schema_version", Presence::Defaulted),
    json::field<&NodeWriteRecord::labels>("labels", Presence::Defaulted),
};
constexpr json::Record<NodeWriteRecord> kProjectedNodeRecord{"struct NodeWriteRecord", kProjectedNodeFields};

// Records are encoded into a buffer that starts at 128 bytes.
constexpr size_t kInitialBuffer = 128;

}  // namespace

Bytes NodeWriteRecord::to_json() const {
  std::string out;
  out.reserve(kInitialBuffer);
  json::write_record(out, *this, kNodeRecord);
  return Bytes(std::move(out));
}

void NodeWriteRecord::append_json(std::string& out) const { json::write_record(out, *this, kNodeRecord); }

Result<NodeWriteRecord, JsonError> NodeWriteRecord::from_json(std::string_view bytes) {
  return json::record_from_slice(bytes, kNodeRecord);
}

Result<NodeWriteRecord, JsonError> NodeWriteRecord::from_json(std::string_view bytes,
                                                              std::span<const std::string> names) {
  t_projected_names = names;
  auto record = json::record_from_slice(bytes, kProjectedNodeRecord);
  t_projected_names = {};
  return record;
}

Bytes EdgeWriteRecord::to_json() const {
  std::string out;
  out.reserve(kInitialBuffer);
  json::write_record(out, *this, kEdgeRecord);
  return Bytes(std::move(out));
}

void EdgeWriteRecord::append_json(std::string& out) const { json::write_record(out, *this, kEdgeRecord); }

Result<EdgeWriteRecord, JsonError> EdgeWriteRecord::from_json(std::string_view bytes) {
  return json::record_from_slice(bytes, kEdgeRecord);
}

}  // namespace korvel
