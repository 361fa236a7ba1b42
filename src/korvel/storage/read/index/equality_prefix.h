// Reads of a paged equality sidecar for the ordered-id shortcut: the prefix
// read (header, leading or trailing leaf pages up to an id budget, one
// multi-range read for the posting bytes taken) and the whole read of a
// fetched object.
// Every fault is an Invariant (a deadline: Timeout), which callers answer by
// reading whole or by declining, never as a query error.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/node_id.h"
#include "korvel/core/read_context.h"
#include "korvel/core/result.h"
#include "korvel/storage/error.h"
#include "korvel/storage/objstore/object_store.h"
#include "korvel/storage/sst/paged_index/lookup.h"

namespace korvel::read {

struct EqualityPrefix {
  std::map<std::string, std::vector<NodeId>> entries;
  bool truncated = false;    // the read stopped before the sidecar's end
  uint64_t entry_count = 0;  // the header's
};

// The leading entries of the equality index at offset 0 of `path`, covering
// up to `budget` ids; with `from_end`, the trailing ones, each key's first
// ids. With `range`, only the entries whose keys lie in it; with
// `texts_only`, none whose key has the form of another kind's
// ("i:..." and the like). The leaf walk never visits more pages than the header declares
// leaves nor a page twice: a damaged next-page chain is an Invariant, not
// an endless walk.
Result<EqualityPrefix, StorageError> read_equality_prefix(ObjectStore& store, const std::string& path,
                                                          uint64_t budget, const ReadContext* ctx,
                                                          bool from_end = false,
                                                          const PagedKeyRange* range = nullptr,
                                                          bool texts_only = false);

// Every entry of a whole paged equality object stored at `object_key`;
// `distinct_values` is the key count the manifest records.
Result<EqualityPrefix, StorageError> decode_paged_equality_whole(const Bytes& body, const std::string& object_key,
                                                                 uint64_t distinct_values,
                                                                 const ReadContext* ctx);

}  // namespace korvel::read
