/*
 * Turns per-property maps from key text to node ids into object bodies to upload and the
 * descriptors that refer to them. Both build functions encode the plain body, try the paged form
 * when every key fits, and pass the two to record, which appends them to the result and returns
 * the new descriptor for its remaining fields. An error from the paged builder ends the whole
 * build, except the one unless_unbuildable turns into an absent paged form. EqualityFacts gathers,
 * node by node, what the equality descriptors later state, and is matched to the properties by
 * position.
 */
#include "korvel/storage/sst/property_index_sidecars.h"

#include <string_view>

#include "korvel/core/hash.h"
#include "korvel/storage/memtable/memtable.h"
#include "korvel/storage/sst/label_index.h"
#include "korvel/storage/sst/paged_index/builder.h"
#include "korvel/storage/wal/compact_binary.h"

namespace korvel::sidecars {

namespace {

// A view into `id` itself, so the id must outlive its use.
std::string_view id_bytes(const NodeId& id) {
  return {reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()};
}

// Lengths are in bytes. An empty map fits, which is how an empty equality map still gets a paged
// index.
template <class Map>
bool keys_fit(const Map& map, size_t max_key) {
  for (const auto& [key, value] : map)
    if (key.size() > max_key) return false;
  return true;
}

// A tree whose separators cannot share internal pages has no paged form;
// the plain form still serves every read, so the build goes on without it.
Result<std::optional<Bytes>, StorageError> unless_unbuildable(Result<Bytes, StorageError> built) {
  if (built) return std::optional<Bytes>(std::move(*built));
  // The message text is all that tells this failure from other invariant errors, so it must stay
  // the exact constant the builder reports. Every other error goes on to the caller.
  const auto* inv = built.error().get_if<StorageError::Invariant>();
  if (inv != nullptr && inv->message == paged_index::kSeparatorsTooLongMessage)
    return std::optional<Bytes>();
  return unexpected(std::move(built).error());
}

// Each paged form is marked with its object's name, so that an intact index
// of another SST, property or namespace in its place is refused.
Result<std::optional<Bytes>, StorageError> paged_unique(const UniqueMap& map, std::string_view name) {
  PagedIndexBuilder builder(PagedIndexKind::Unique);
  builder.name_object(name);
  // The map yields its keys in byte order, the same order as in the plain body.
  for (const auto& [key, id] : map) KORVEL_TRY(builder.push_inline_value(key, id_bytes(id)));
  return unless_unbuildable(std::move(builder).finish_bytes());
}

Result<std::optional<Bytes>, StorageError> paged_equality(const EqualityMap& map, std::string_view name) {
  PagedIndexBuilder builder(PagedIndexKind::Equality);
  builder.name_object(name);
  for (const auto& [key, ids] : map) KORVEL_TRY(builder.push_posting(key, ids));
  return unless_unbuildable(std::move(builder).finish_bytes());
}

// Names both forms, fills the fields both descriptors share and records
// the uploads.
template <class Descriptor>
Descriptor& record(PropertyIndexBuild<Descriptor>& out, const std::string& property,
                   Bytes plain, std::optional<Bytes> paged, const NamespacePaths& paths,
                   uint32_t level, const std::string& plain_name, const std::string& paged_name) {
  Descriptor d;
  d.property = property;
  d.path = sst_descriptor_path(level, plain_name);
  // Size and hash are taken before the body is moved into the uploads below. They cover the plain
  // form only; the paged form records just its path and size.
  d.size_bytes = plain.size();
  d.xxh3 = xxh3_64(plain.span());
  d.format = PropertyIndexFormat::CompactV0;
  out.uploads.push_back({paths.sst_object(level, plain_name), std::move(plain)});
  if (paged) {
    d.paged = PagedPropertyIndexDescriptor{sst_descriptor_path(level, paged_name), paged->size()};
    out.uploads.push_back({paths.sst_object(level, paged_name), std::move(*paged)});
  } else {
    // Set both when a key was too long to try the paged form and when the builder could not build
    // it.
    d.paged_build_unsupported = true;
  }
  out.descriptors.push_back(std::move(d));
  // The reference is valid only until the next descriptor is appended, so callers finish the
  // fields before calling record again.
  return out.descriptors.back();
}

}  // namespace

// The flags only ever go from true to false. Nodes labelled {7}, {7} leave label 7 with one_label
// true; a later {9}, {7, 9} or unlabelled node clears it for good. `label` keeps its value then,
// so it means something only while one_label holds.
void EqualityFacts::note(std::span<const uint32_t> labels, const PropertyValue& value) {
  if (labels.size() != 1) {
    one_label = false;
  } else if (!label) {
    label = labels.front();
  } else if (*label != labels.front()) {
    one_label = false;
  }
  if (const std::string* text = value.get_if<std::string>(); text != nullptr && has_typed_key_form(*text)) {
    typed_keys_exact = false;
  }
}

void EqualityFacts::note_unkeyed(const PropertyValue& value) {
  if (!value.is_null()) keys_every_value = false;
}

bool is_filter_type(const DataType& t) {
  return t.kind == DataType::Kind::Bool || t.kind == DataType::Kind::Utf8 ||
         t.kind == DataType::Kind::LargeUtf8;
}

LabelDef indexed_property_defs(const Schema& schema) {
  std::map<std::string, PropertyDefRepr> by_name;
  for (const auto& [label, def] : schema.labels) {
    for (const PropertyDef& p : def.properties) {
      if (!p.indexed && !p.unique) continue;
      auto it = by_name.find(p.name);
      if (it == by_name.end()) {
        // The first definition of a name stays unless it is not a filter type and a later one is:
        // Int64 under one label and Utf8 under the next gives Utf8. Between two filter types the
        // first wins.
        by_name.emplace(p.name, p);
      } else if (!is_filter_type(it->second.data_type) && is_filter_type(p.data_type)) {
        it->second = p;
      }
    }
  }
  LabelDef out;
  for (auto& [name, p] : by_name) {
    p.unique = false;
    p.indexed = true;
    out.properties.push_back(p);
  }
  return out;
}


Result<UniqueIndexBuild, StorageError> build_unique_index(
    const std::vector<std::pair<std::string, UniqueMap>>& properties, const NamespacePaths& paths,
    uint32_t level, const Uuid& sst_id, std::string_view scope) {
  UniqueIndexBuild out;
  for (const auto& [property, map] : properties) {
    if (map.empty()) continue;
    Bytes plain(compact_binary::encode([&](auto& sink) {
      sink.put_len(map.size());
      for (const auto& [key, id] : map) {
        sink.put_string(key);
        encode_node_id(sink, id);
      }
    }));
    // The name is needed before the build because the paged index is marked with it, and record
    // must store the object under that same name.
    const std::string paged_name = sst_file::unique_index(sst_id, scope, property, true);
    std::optional<Bytes> paged;
    // A single key over the limit costs the whole property its paged form: 4060 + 16 + 4 is 4080
    // bytes, so a key of 4061 leaves `paged` empty and only the plain form is uploaded.
    if (keys_fit(map, kMaxPagedUniqueKey)) paged = KORVEL_TRY(paged_unique(map, paged_name));
    UniquePropertyIndexDescriptor& d =
        record(out, property, std::move(plain), std::move(paged), paths, level,
               sst_file::unique_index(sst_id, scope, property, false), paged_name);
    d.entry_count = map.size();
  }
  return out;
}

Result<EqualityIndexBuild, StorageError> build_equality_index(
    const std::vector<std::pair<std::string, EqualityMap>>& properties,
    const NamespacePaths& paths, uint32_t level, const Uuid& sst_id, std::string_view scope,
    std::span<const EqualityFacts> facts) {
  EqualityIndexBuild out;
  // Empty maps are not skipped here, so descriptors, properties and facts all line up by position.
  for (size_t pos = 0; pos < properties.size(); ++pos) {
    const auto& [property, map] = properties[pos];
    Bytes plain(compact_binary::encode([&](auto& sink) {
      sink.put_len(map.size());
      for (const auto& [key, ids] : map) {
        sink.put_string(key);
        sink.put_len(ids.size());
        for (const NodeId& id : ids) encode_node_id(sink, id);
      }
    }));
    const std::string paged_name = sst_file::equality_index(sst_id, scope, property, true);
    std::optional<Bytes> paged;
    // The limit gives the same 4080 bytes as for unique entries, 4062 + 18. The ids are not
    // counted, so a long node list does not rule out the paged form here.
    if (keys_fit(map, kMaxPagedEqualityKey)) paged = KORVEL_TRY(paged_equality(map, paged_name));
    EqualityIndexDescriptor& d =
        record(out, property, std::move(plain), std::move(paged), paths, level,
               sst_file::equality_index(sst_id, scope, property, false), paged_name);
    d.distinct_values = map.size();
    d.key_encoding = EqualityKeyEncoding::ScalarV1;
    d.mixed_type_complete = true;
    d.scalar_keys_complete = true;
    // Without an entry in `facts` these fields keep the descriptor's own defaults. With one for
    // which no node was noted, one_label is still true but `label` is empty, so no sole label is
    // recorded.
    if (pos < facts.size()) {
      if (facts[pos].one_label) d.sole_label = facts[pos].label;
      d.typed_keys_exact = facts[pos].typed_keys_exact;
      d.keys_every_value = facts[pos].keys_every_value;
    }
  }
  return out;
}

}  // namespace korvel::sidecars
