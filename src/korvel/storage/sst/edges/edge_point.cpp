/*
 * Encodes each edge as a checksummed value and collects these into a paged index keyed by the
 * edge's two ids, within a size limit per entry and one for the whole index. An edge goes through
 * append_entry, which builds its value in a buffer, and push_entry, which charges the budget and
 * hands key and value to the builder; push does both with its own buffer. Entries must be pushed
 * before finish, which consumes the builder. Passing a limit is reported as false or an empty
 * optional, while errors are kept for data that cannot be decoded or stored.
 */
#include "korvel/storage/sst/edges/edge_point.h"

#include <cstring>
#include <limits>

#include "korvel/core/hash.h"
#include "korvel/core/little_endian.h"
#include "korvel/core/property_value.h"
#include "korvel/storage/sst/edges/writer.h"
#include "korvel/storage/sst/paged_index/builder.h"
#include "korvel/storage/wal/value_json.h"

namespace korvel::edges {

std::string EdgePointValue::encode(uint64_t lsn, bool tombstone, std::string_view payload) {
  std::string out;
  encode_to(lsn, tombstone, payload, out);
  return out;
}

// Replaces what out held; append_to is the one that keeps earlier bytes.
void EdgePointValue::encode_to(uint64_t lsn, bool tombstone, std::string_view payload, std::string& out) {
  out.clear();
  append_to(lsn, tombstone, payload, out);
}

// Writes magic, LSN, flag byte, payload length, CRC and payload after whatever out already holds.
// All positions count from start, so several values can share one buffer.
void EdgePointValue::append_to(uint64_t lsn, bool tombstone, std::string_view payload, std::string& out) {
  const size_t start = out.size();
  out.reserve(start + kEdgePointHeaderSize + payload.size());
  out.append(kEdgePointMagic);
  le::append_u64(out, lsn);
  out.push_back(static_cast<char>(tombstone ? kEdgePointTombstoneFlag : 0));
  // The length field has 32 bits, so the payload must be shorter than 4 GiB. append_entry makes
  // sure of that on both of its payload paths.
  le::append_u32(out, static_cast<uint32_t>(payload.size()));
  Crc32 crc;
  // The 13 bytes are LSN (8), flag (1) and length (4). The magic before them is not covered by the
  // CRC.
  crc.update(std::string_view(out).substr(start + 4, 13));
  crc.update(payload);
  le::append_u32(out, crc.value());
  out.append(payload);
}

struct EdgePointIndex::Impl {
  PagedIndexBuilder builder{PagedIndexKind::EdgePoint};
  uint64_t entry_limit;
  uint64_t sst_limit;
  // Running size estimate; push_entry compares it with sst_limit before each push.
  uint64_t charge = kEdgePointInitialCharge;
  std::string scratch;  // push's value
};

namespace {

// Compares with the room left above a, since a + b itself would wrap.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// The edge's overflow object when it is all its properties and written as
// edge_properties_json would write it again: its text is the payload.
std::optional<std::string_view> payload_as_written(const EdgeRecordRef& record) {
  if (!record.has_overflow) return std::nullopt;
  // A single declared value is enough to rule the shortcut out, as it would add to or replace part
  // of the overflow object.
  for (const auto& v : record.declared_values) {
    if (v) return std::nullopt;
  }
  if (!value_json::is_plain_written_map(record.overflow_json)) return std::nullopt;
  return record.overflow_json;
}

// Every property of the edge as one JSON object: the overflow object's
// entries, then the declared values over them.
Result<std::string, StorageError> edge_properties_json(const EdgeRecordRef& record,
                                                       const std::vector<std::string>& properties) {
  PropertyMap map;
  if (record.has_overflow) {
    auto decoded = value_json::property_map_from_slice(record.overflow_json);
    if (!decoded)
      return unexpected(StorageError::invariant("edge overflow decode: " + decoded.error().to_string()));
    map = std::move(*decoded);
  }
  for (size_t i = 0; i < properties.size(); ++i) {
    // declared_values runs parallel to properties and must be at least as long, because it is
    // indexed without a check.
    const auto& text = record.declared_values[i];
    if (!text) continue;
    auto value = value_json::value_from_slice(*text);
    if (!value)
      return unexpected(StorageError::invariant("edge declared property '" + properties[i] +
                                                "' decode: " + value.error().to_string()));
    map.insert_or_assign(properties[i], std::move(*value));
  }
  std::string out;
  value_json::write_property_map(map, out);
  if (out.size() > std::numeric_limits<uint32_t>::max())
    return unexpected(StorageError::invariant("edge-point property payload exceeds 4 GiB"));
  return out;
}

}  // namespace

// Setting either limit to 0 yields 0, and create returns null for a zero limit, so one zero
// switches the index off.
uint64_t edge_point_sst_limit() {
  const uint64_t entry = writer::env_u64("KORVEL_EDGE_POINT_MAX_ENTRY_BYTES", kDefaultEdgePointMaxEntryBytes);
  const uint64_t sst = writer::env_u64("KORVEL_EDGE_POINT_MAX_SST_BYTES", kDefaultEdgePointMaxSstBytes);
  return entry == 0 ? 0 : sst;
}

// Works from text lengths alone and parses nothing. A lone declared property age with the text 7
// adds 2 for the braces, 3 + 4 for the name and its punctuation, and 1 for the value: 10 bytes
// over the fixed part. A tombstone costs only the fixed part, since it is stored without payload.
uint64_t edge_point_charge_estimate(const EdgeRecordRef& record,
                                    const std::vector<std::string>& properties) {
  uint64_t out = kEdgePointHeaderSize + kEdgePointEntryOverhead;
  if (record.tombstone) return out;
  // "{}" around the object; '"', '"', ':' and ',' per member.
  out = saturating_add(out, 2);
  if (record.has_overflow) out = saturating_add(out, record.overflow_json.size());
  for (size_t i = 0; i < properties.size() && i < record.declared_values.size(); ++i) {
    if (!record.declared_values[i]) continue;
    out = saturating_add(out, properties[i].size() + 4);
    out = saturating_add(out, record.declared_values[i]->size());
  }
  return out;
}

EdgePointIndex::EdgePointIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl.
EdgePointIndex::~EdgePointIndex() = default;

// Null means no index is to be built, for inverse edges or a zero limit, so callers must test the
// result.
std::unique_ptr<EdgePointIndex> EdgePointIndex::create(bool inverse, uint64_t entry_limit,
                                                       uint64_t sst_limit) {
  if (inverse || entry_limit == 0 || sst_limit == 0) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->entry_limit = entry_limit;
  impl->sst_limit = sst_limit;
  return std::unique_ptr<EdgePointIndex>(new EdgePointIndex(std::move(impl)));
}

// False means the edge did not fit and the builder was left unchanged. The scratch buffer is
// cleared for each edge but keeps its capacity.
Result<bool, StorageError> EdgePointIndex::push(const EdgeRecordRef& record,
                                                const std::vector<std::string>& properties) {
  std::string& values = impl_->scratch;
  values.clear();
  const Entry entry = KORVEL_TRY(append_entry(record, properties, values));
  return push_entry(record, entry, values);
}

// Touches only the caller's buffer and reads only the entry limit, leaving builder and charge
// alone. The returned offset and size refer to values, so its bytes must stay in place until
// push_entry has run.
Result<EdgePointIndex::Entry, StorageError> EdgePointIndex::append_entry(
    const EdgeRecordRef& record, const std::vector<std::string>& properties, std::string& values) const {
  const Impl& s = *impl_;
  // Declared out here because payload may be a view into it and is read after the branch ends.
  std::string built;
  std::string_view payload;
  if (!record.tombstone) {
    // The texts' lengths bound the payload before anything is parsed, so an
    // oversized edge drops the index without the cost of decoding it.
    uint64_t estimate = record.has_overflow ? record.overflow_json.size() : 0;
    for (size_t i = 0; i < properties.size(); ++i) {
      estimate = saturating_add(estimate, properties[i].size());
      if (record.declared_values[i])
        estimate = saturating_add(estimate, record.declared_values[i]->size());
    }
    if (saturating_add(estimate, kEdgePointEntryOverhead) > s.entry_limit) {
      Entry too_large;
      too_large.too_large = true;
      return too_large;
    }
    if (auto text = payload_as_written(record); text && text->size() <= std::numeric_limits<uint32_t>::max()) {
      payload = *text;
    } else {
      built = KORVEL_TRY(edge_properties_json(record, properties));
      payload = built;
    }
  }
  Entry entry;
  entry.offset = values.size();
  EdgePointValue::append_to(record.lsn, record.tombstone, payload, values);
  entry.size = values.size() - entry.offset;
  // The exact check: the estimate above leaves out the value's header. An entry that just reaches
  // the limit still fits.
  entry.too_large = entry.size + kEdgePointEntryOverhead > s.entry_limit;
  if (entry.too_large) {
    // Never pushed: its bytes need not stay.
    values.resize(entry.offset);
    entry.size = 0;
    return entry;
  }
  // Covers the whole value, header included, and is separate from the CRC stored inside it.
  // push_entry hands it to the builder.
  entry.crc = crc32_ieee(std::string_view(values).substr(entry.offset, entry.size));
  return entry;
}

Result<bool, StorageError> EdgePointIndex::push_entry(const EdgeRecordRef& record, const Entry& entry,
                                                      std::string_view values) {
  Impl& s = *impl_;
  if (entry.too_large) return false;
  // Subtracting after the offset test avoids a wrapping sum. Offset 10 and size 5 in a 12-byte
  // buffer fail, as only 2 bytes remain.
  if (entry.offset > values.size() || entry.size > values.size() - entry.offset)
    return unexpected(StorageError::invariant("edge-point entry lies outside its buffer"));
  const std::string_view value = values.substr(entry.offset, entry.size);
  const uint64_t cost = value.size() + kEdgePointEntryOverhead;
  // Tested before the builder is touched, so a refused entry costs nothing. Reaching the limit
  // exactly is allowed.
  if (saturating_add(s.charge, cost) > s.sst_limit) return false;

  // key_id comes first, so in byte order all entries of one key_id lie together, sorted by
  // partner.
  char key[32];
  std::memcpy(key, record.key_id.bytes.data(), 16);
  std::memcpy(key + 16, record.partner.bytes.data(), 16);
  KORVEL_TRY(s.builder.push_value(std::string_view(key, sizeof key), value, entry.crc));
  // Charged only once the builder has accepted the value.
  s.charge += cost;
  return true;
}

// Moves the builder out, so this is the last call on the index. The charge was only an estimate,
// so the finished body is measured again, and one above the limit is dropped as an empty optional,
// not an error.
Result<std::optional<Bytes>, StorageError> EdgePointIndex::finish() {
  Bytes body = KORVEL_TRY(std::move(impl_->builder).finish_bytes());
  if (body.size() > impl_->sst_limit) return std::optional<Bytes>();
  return std::optional<Bytes>(std::move(body));
}

}  // namespace korvel::edges
