// Whether the vector and full-text indexes of a manifest must be rebuilt,
// and the catalog signatures that record which definition an index object
// was built from.
#pragma once

#include <string>

#include "korvel/storage/manifest/manifest_doc.h"

namespace korvel::compact {

// True when some vector or text index has no build record of its kind with
// its name, its current signature and a max_node_lsn covering the newest
// node SST (the largest max_lsn of the Nodes SSTs, 0 without any).
bool search_indexes_stale(const Manifest& manifest);

// Compact JSON: [definition, filters], the filters being the label's
// unique or indexed properties of type Bool, Utf8 or LargeUtf8 in byte
// order of their names, each as [name, type, indexed, unique].
std::string vector_index_catalog_signature(const VectorIndexDescriptor& definition,
                                           const Schema& schema);
// Compact JSON of the definition.
std::string text_index_catalog_signature(const TextIndexDescriptor& definition);

}  // namespace korvel::compact
