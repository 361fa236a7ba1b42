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

// Records are encoded into a buffer that starts at 128 bytes.
constexpr size_t kInitialBuffer = 128;

}  // namespace

Bytes NodeWriteRecord::to_json() const {
  std::string out;
  out.reserve(kInitialBuffer);
  json::write_record(out, *this, kNodeRecord);
  return Bytes(std::move(out));
}

Result<NodeWriteRecord, JsonError> NodeWriteRecord::from_json(std::string_view bytes) {
  return json::record_from_slice(bytes, kNodeRecord);
}

Bytes EdgeWriteRecord::to_json() const {
  std::string out;
  out.reserve(kInitialBuffer);
  json::write_record(out, *this, kEdgeRecord);
  return Bytes(std::move(out));
}

Result<EdgeWriteRecord, JsonError> EdgeWriteRecord::from_json(std::string_view bytes) {
  return json::record_from_slice(bytes, kEdgeRecord);
}

}  // namespace korvel
