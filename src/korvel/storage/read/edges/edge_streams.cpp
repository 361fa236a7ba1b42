// Decoded edge property streams through the edge-stream cache.
#include "korvel/storage/read/edges/edge_streams.h"

#include "korvel/core/profile.h"
#include "korvel/core/saturating.h"
#include "korvel/storage/cache/cache_set.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/edges/encoding.h"
#include "korvel/storage/sst/edges/format.h"
#include "korvel/storage/sst/edges/reader.h"

namespace korvel {

// Turns the property columns of one edge SST into an EdgeStreamSet and answers row reads from it.
// A fetch tries the cache first; on a miss it takes the declared names from the manifest's schema,
// decodes the overflow column, then the declared ones, and inserts the finished set with its
// weight. Row reads pass the decoded columns and the row's overflow cell to the edges decoders,
// which build the values.
Result<PropertyMap, StorageError> EdgeStreamSet::properties_at(uint64_t row) const {
  std::optional<std::string_view> overflow_cell;
  if (overflow) overflow_cell = (*overflow)[row];
  return edges::decode_declared_properties(streams, overflow_cell, row);
}

Result<std::optional<PropertyValue>, StorageError> EdgeStreamSet::property_at(
    uint64_t row, std::string_view name) const {
  // Left empty when the SST has no overflow column, which the decoder takes as its own case. The
  // row is passed on unchecked, so it must be a row of this SST.
  std::optional<std::string_view> overflow_cell;
  if (overflow) overflow_cell = (*overflow)[row];
  return edges::decode_declared_property(streams, overflow_cell, row, name);
}

namespace read {

Result<std::vector<edges::DeclaredColumnTexts>, StorageError> decode_edge_property_streams(
    const edges::EdgeSstReader& reader, std::span<const std::string> names) {
  std::vector<edges::DeclaredColumnTexts> out;
  out.reserve(names.size());
  for (const std::string& name : names) {
    std::optional<edges::PropertyTexts> cells =
        KORVEL_TRY(edges::EdgePropertyStream::decode_texts(reader, name));
    // The result can be shorter than `names`, so match columns by name, not position: for a, b, c
    // with b absent it holds a, c.
    if (cells) out.push_back(edges::DeclaredColumnTexts{name, std::move(*cells)});
  }
  return out;
}

namespace {

// A stream is held as Arrow decoded it, so it weighs what it holds: its
// decoded buffer and per-batch overhead, not a string object per row.
cache::EdgeStreamFigures figures(std::string_view name, const edges::PropertyTexts& cells) {
  return cache::EdgeStreamFigures{name.size(), 0, cells.memory_bytes()};
}

std::vector<std::string> declared_names(const Snapshot& snapshot, std::string_view edge_type) {
  std::vector<std::string> names;
  const auto& types = snapshot.manifest().schema.edge_types;
  // A type the schema lacks gives no names rather than an error; the fetch then decodes the
  // overflow column alone.
  if (auto it = types.find(std::string(edge_type)); it != types.end()) {
    names.reserve(it->second.properties.size());
    for (const auto& p : it->second.properties) names.push_back(p.name);
  }
  return names;
}

}  // namespace

uint64_t edge_stream_weight(uint64_t key_len, const EdgeStreamSet& set) {
  std::vector<cache::EdgeStreamFigures> streams;
  streams.reserve(set.streams.size());
  for (const auto& s : set.streams) streams.push_back(figures(s.name, s.cells));
  std::optional<cache::EdgeStreamFigures> overflow;
  if (set.overflow) overflow = figures("", *set.overflow);
  // The declared count goes in beside the streams found: with five properties declared and three
  // held, it passes 5 and three figures.
  return cache::weigh_edge_streams(key_len, set.declared_count, streams, overflow);
}

}  // namespace read

Result<std::shared_ptr<const EdgeStreamSet>, StorageError> Snapshot::fetch_edge_streams(
    const std::string& path, std::string_view edge_type, const edges::EdgeSstReader& reader) const {
  ProfileSpan span("Snapshot::fetch_edge_streams");
  // The key is made from the path alone, without the edge type, so a path must be asked for with
  // the one type it belongs to.
  const std::string key = cache_root().object_key(path);
  if (cache_set()) {
    if (auto hit = cache_set()->get_edge_streams<EdgeStreamSet>(key)) {
      ProfileSpan hit_span("Snapshot::fetch_edge_streams.hit");
      return hit;
    }
  }
  ProfileSpan miss("Snapshot::fetch_edge_streams.miss");
  const std::vector<std::string> names = read::declared_names(*this, edge_type);
  auto set = std::make_shared<EdgeStreamSet>();
  set->declared_count = names.size();
  // Streams are checksummed as they are decoded: a mismatch names the object.
  auto overflow = edges::EdgePropertyStream::decode_texts(reader, edges::kOverflowColumn);
  // This tests the Result, not the optional inside it: an SST without the column goes on with no
  // overflow. Returning here, as below for the streams, keeps a failed decode out of the cache.
  if (!overflow) return unexpected(edges::at_object(std::move(overflow).error(), paths().resolve_descriptor_path(path)));
  set->overflow = std::move(*overflow);
  auto streams = read::decode_edge_property_streams(reader, names);
  if (!streams) return unexpected(edges::at_object(std::move(streams).error(), paths().resolve_descriptor_path(path)));
  set->streams = std::move(*streams);
  std::shared_ptr<const EdgeStreamSet> shared = std::move(set);
  if (cache_set()) {
    const uint64_t weight = read::edge_stream_weight(key.size(), *shared);
    cache_set()->insert_edge_streams<EdgeStreamSet>(key, shared, weight);
  }
  return shared;
}

}  // namespace korvel
