#include "korvel/storage/sst/edges/edge_point.h"

#include "korvel/core/hash.h"
#include "korvel/core/little_endian.h"
#include "korvel/storage/sst/edges/writer.h"

namespace korvel::edges {

std::string EdgePointValue::encode(uint64_t lsn, bool tombstone, std::string_view payload) {
  std::string out;
  out.reserve(kEdgePointHeaderSize + payload.size());
  out.append(kEdgePointMagic);
  le::append_u64(out, lsn);
  out.push_back(static_cast<char>(tombstone ? kEdgePointTombstoneFlag : 0));
  le::append_u32(out, static_cast<uint32_t>(payload.size()));
  Crc32 crc;
  crc.update(std::string_view(out).substr(4, 13));
  crc.update(payload);
  le::append_u32(out, crc.value());
  out.append(payload);
  return out;
}

struct EdgePointIndex::Impl {};

EdgePointIndex::EdgePointIndex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EdgePointIndex::~EdgePointIndex() = default;

std::unique_ptr<EdgePointIndex> EdgePointIndex::create(bool, uint64_t, uint64_t) {
  return nullptr;
}

Result<bool, StorageError> EdgePointIndex::push(const EdgeSstRecord&,
                                                const std::vector<std::string>&) {
  return false;
}

Result<std::optional<std::string>, StorageError> EdgePointIndex::finish() {
  return std::optional<std::string>();
}

}  // namespace korvel::edges
