/*
 * Decides from the manifest alone whether its vector and text indexes are out of date, and writes
 * the signatures this rests on. search_indexes_stale compares each definition's present signature
 * with those rebuild_search_indexes stored in the build records. They are compared as exact text,
 * so changing how a signature is written makes stored records stop matching.
 */
#include "korvel/storage/compact/search_index_staleness.h"

#include <algorithm>
#include <vector>

#include "korvel/storage/sst/property_index_sidecars.h"

namespace korvel::compact {

namespace {

bool has_fresh_build(const Manifest& m, SstKind kind, const std::string& name,
                     const std::string& signature, uint64_t newest_lsn) {
  return std::any_of(m.search_index_builds.begin(), m.search_index_builds.end(),
                     [&](const SearchIndexBuildState& b) {
                       // One record must meet all four conditions. A build up to LSN 40 covers
                       // node SSTs whose max_lsn is 40 or less; a new one at 41 makes it stale.
                       return b.kind == kind && b.name == name &&
                              b.catalog_signature == signature && b.max_node_lsn >= newest_lsn;
                     });
}

}  // namespace

// rebuild_search_indexes records a build even if it failed or found nothing to index, so such an
// index is not retried until its signature or the newest node LSN changes.
bool search_indexes_stale(const Manifest& manifest) {
  uint64_t newest = 0;
  for (const auto& d : manifest.ssts) {
    if (d.kind == SstKind::Nodes) newest = std::max(newest, d.max_lsn);
  }
  for (const auto& v : manifest.vector_indexes) {
    if (!has_fresh_build(manifest, SstKind::VectorGraph, v.name,
                         vector_index_catalog_signature(v, manifest.schema), newest)) {
      return true;
    }
  }
  for (const auto& t : manifest.text_indexes) {
    if (!has_fresh_build(manifest, SstKind::TextIndex, t.name, text_index_catalog_signature(t),
                         newest)) {
      return true;
    }
  }
  return false;
}

std::string vector_index_catalog_signature(const VectorIndexDescriptor& definition,
                                           const Schema& schema) {
  std::vector<const PropertyDef*> filters;
  if (auto it = schema.labels.find(definition.label); it != schema.labels.end()) {
    for (const auto& p : it->second.properties) {
      // Other properties stay out of the signature, so adding a plain one to the label does not
      // make the index stale.
      if ((p.unique || p.indexed) && sidecars::is_filter_type(p.data_type)) filters.push_back(&p);
    }
  }
  // Sorting makes the signature independent of the order of properties in the schema.
  std::stable_sort(filters.begin(), filters.end(),
                   [](const PropertyDef* a, const PropertyDef* b) { return a->name < b->name; });

  std::string out = "[";
  json::Codec<VectorIndexDescriptor>::write(out, definition);
  out += ",[";
  for (size_t i = 0; i < filters.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    json::append_string(out, filters[i]->name);
    out += ',';
    json::append_string(out, data_type_name(filters[i]->data_type.kind));
    out += ',';
    json::append_bool(out, filters[i]->indexed);
    out += ',';
    json::append_bool(out, filters[i]->unique);
    out += ']';
  }
  out += "]]";
  return out;
}

// Takes no schema, so a change to a label's properties alone does not make a text index stale.
std::string text_index_catalog_signature(const TextIndexDescriptor& definition) {
  std::string out;
  json::Codec<TextIndexDescriptor>::write(out, definition);
  return out;
}

}  // namespace korvel::compact
