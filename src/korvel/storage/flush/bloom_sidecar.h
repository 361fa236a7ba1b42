// The bloom sidecar of one SST: the serialised filter, checked against its
// own header before it is handed out, and the descriptor the manifest
// records for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "korvel/core/bytes.h"
#include "korvel/core/result.h"
#include "korvel/core/uuid.h"
#include "korvel/storage/error.h"
#include "korvel/storage/manifest/sidecar_descriptors.h"
#include "korvel/storage/objstore/paths.h"
#include "korvel/storage/sst/bloom.h"

namespace korvel::flush {

struct BloomSidecar {
  BloomDescriptor descriptor;
  std::string object_path;
  Bytes body;
};

// Header checks of a serialised filter: size, magic, format and the length
// the block count implies; the failing check's text.
Result<void, std::string> check_bloom_body(std::string_view body);

// Nothing without a filter. "<id>-<owner>-<scope>.bloom" under
// sst/level<level>/. A body that fails its own checks is an Invariant
// error, never an abort.
Result<std::optional<BloomSidecar>, StorageError> write_bloom_sidecar(
    const NamespacePaths& paths, uint32_t level, const Uuid& sst_id, sst_file::BloomOwner owner,
    std::string_view scope, const std::optional<BloomFilter>& filter);

}  // namespace korvel::flush
