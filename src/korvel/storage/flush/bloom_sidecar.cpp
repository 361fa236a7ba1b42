/*
 * Serialises a bloom filter, checks the bytes against their own header, and fills the manifest
 * descriptor from those same bytes. Nothing is uploaded here: the caller receives the object key
 * and the body.
 */
#include "korvel/storage/flush/bloom_sidecar.h"

#include "korvel/core/little_endian.h"
#include "korvel/core/str_cat.h"

namespace korvel::flush {

// The size check must stay first, as the later reads at fixed offsets rely on it.
Result<void, std::string> check_bloom_body(std::string_view body) {
  if (body.size() < kBloomMinSize) return unexpected(str_cat("bloom body too small (", body.size(), " bytes)"));
  if (body.substr(0, kBloomMagic.size()) != kBloomMagic) return unexpected(std::string("bloom magic mismatch"));
  const auto* p = reinterpret_cast<const uint8_t*>(body.data());
  const uint32_t major = le::load_u32(p + 8);
  if (major != kBloomFormatMajor) return unexpected(str_cat("unsupported bloom format_major=", major));
  // Held in 64 bits so that the product below does not wrap at 32. Zero blocks imply exactly
  // kBloomMinSize bytes.
  const uint64_t blocks = le::load_u32(p + 16);
  const uint64_t expected = kBloomMinSize + kBloomBlockSize * blocks;
  if (expected != body.size()) {
    return unexpected(str_cat("bloom size mismatch: header says ", expected, " bytes, got ", body.size()));
  }
  return {};
}

Result<std::optional<BloomSidecar>, StorageError> write_bloom_sidecar(
    const NamespacePaths& paths, uint32_t level, const Uuid& sst_id, sst_file::BloomOwner owner,
    std::string_view scope, const std::optional<BloomFilter>& filter) {
  if (!filter) return std::optional<BloomSidecar>{};
  const std::string name = sst_file::bloom(sst_id, owner, scope);
  std::string body = filter->to_bytes();
  if (auto ok = check_bloom_body(body); !ok) {
    return unexpected(StorageError::invariant("bloom side-car body is well-formed: " + ok.error()));
  }
  // p points into body, so each load must come before body is moved into out.body.
  const auto* p = reinterpret_cast<const uint8_t*>(body.data());
  BloomSidecar out;
  out.descriptor.path = sst_descriptor_path(level, name);
  out.descriptor.size_bytes = static_cast<uint32_t>(body.size());
  out.descriptor.bits_per_key = p[12];
  out.descriptor.block_count = le::load_u32(p + 16);
  out.descriptor.key_count = le::load_u64(p + 20);
  // Copied from the last eight bytes, not recomputed; check_bloom_body does not compare it either.
  out.descriptor.xxhash3_64 = le::load_u64(p + body.size() - 8);
  out.object_path = paths.sst_object(level, name);
  out.body = Bytes(std::move(body));
  return std::optional<BloomSidecar>(std::move(out));
}

}  // namespace korvel::flush
