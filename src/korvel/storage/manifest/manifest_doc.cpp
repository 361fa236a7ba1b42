#include "korvel/storage/manifest/manifest_doc.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>

namespace korvel {

namespace {

using json::JsonReader;
using json::Presence;

constexpr json::Field<ManifestPointer> kPointerFields[] = {
    json::field<&ManifestPointer::version>("version"),
    json::field<&ManifestPointer::epoch>("epoch"),
    json::field<&ManifestPointer::manifest_path>("manifest_path"),
};
constexpr json::Record<ManifestPointer> kPointerRecord{"struct ManifestPointer", kPointerFields};

// The dictionary is stored as its names in id order and rebuilt from them.
struct LabelDictCodec {
  static Result<void, JsonError> read(JsonReader& r, LabelDict& v) {
    std::vector<std::string> names;
    KORVEL_TRY(json::Codec<std::vector<std::string>>::read(r, names));
    v = LabelDict::from_names(std::move(names));
    return {};
  }
  static void write(std::string& out, const LabelDict& v) {
    json::Codec<std::vector<std::string>>::write(out, v.names());
  }
};

using M = Manifest;
constexpr json::Field<M> kManifestFields[] = {
    json::field<&M::version>("version"),
    json::field<&M::epoch>("epoch"),
    json::field<&M::writer_id, json::UuidCodec>("writer_id"),
    json::field<&M::created_at, json::DateTimeCodec>("created_at"),
    json::field<&M::schema>("schema"),
    json::field<&M::ssts>("ssts", Presence::Defaulted),
    json::field<&M::wal_segments>("wal_segments", Presence::Defaulted),
    json::field<&M::label_dict, LabelDictCodec>("label_dict", Presence::Defaulted),
    json::field<&M::vector_indexes>("vector_indexes", Presence::Defaulted),
    json::field<&M::text_indexes>("text_indexes", Presence::Defaulted),
    json::field<&M::search_index_builds>("search_index_builds", Presence::Defaulted),
};
constexpr json::Record<M> kManifestRecord{"struct Manifest", kManifestFields};
constexpr size_t kSstsField = 5;
static_assert(kManifestFields[kSstsField].name == "ssts");
constexpr size_t kWalSegmentsField = 6;
static_assert(kManifestFields[kWalSegmentsField].name == "wal_segments");

}  // namespace

Manifest Manifest::successor(const Uuid& writer) const {
  Manifest next = *this;
  if (next.version != std::numeric_limits<uint64_t>::max()) ++next.version;
  next.writer_id = writer;
  next.created_at = UtcInstant::now();
  return next;
}

namespace manifest {

std::string encode_pointer(const ManifestPointer& p) {
  std::string out;
  json::write_record(out, p, kPointerRecord);
  return out;
}

Result<ManifestPointer, JsonError> decode_pointer(std::string_view bytes) {
  return json::read_document(bytes, [](JsonReader& r) { return json::read_record(r, kPointerRecord); });
}

size_t SstTextCache::IdHash::operator()(const Uuid& id) const {
  uint64_t a, b;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  return static_cast<size_t>(a ^ (b * 0x9E3779B97F4A7C15ull));
}

void SstTextCache::append_list(std::string& out, const std::vector<SstDescriptor>& ssts) {
  std::lock_guard lock(mu_);
  const uint64_t round = ++round_;
  std::vector<const std::string*> texts;
  texts.reserve(ssts.size());
  std::deque<std::string> owned;
  size_t total = 2 + ssts.size();
  for (const SstDescriptor& d : ssts) {
    auto [it, fresh] = entries_.try_emplace(d.id);
    Entry& e = it->second;
    // Two descriptors of one list with the same id: the later one must not
    // overwrite the text an earlier slot still points at.
    if (!fresh && !(e.descriptor == d) && e.round == round) {
      std::string text;
      json::Codec<SstDescriptor>::write(text, d);
      owned.push_back(std::move(text));
      texts.push_back(&owned.back());
      total += owned.back().size();
      continue;
    }
    if (fresh || !(e.descriptor == d)) {
      e.descriptor = d;
      e.text.clear();
      json::Codec<SstDescriptor>::write(e.text, d);
    }
    e.round = round;
    texts.push_back(&e.text);
    total += e.text.size();
  }
  out.reserve(out.size() + total);
  out += '[';
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    out += *texts[i];
  }
  out += ']';
  std::erase_if(entries_, [round](const auto& kv) { return kv.second.round != round; });
}

void SstTextCache::append_wal_list(std::string& out, const WalSegmentList& segments) {
  std::lock_guard lock(mu_);
  const size_t same = segments.common_prefix(wal_listed_);
  wal_ends_.resize(same);
  wal_text_.resize(same == 0 ? 0 : wal_ends_.back());
  // A flush empties the list: the room a long list took is given back.
  if (same == 0 && wal_text_.capacity() > 4 * 1024) wal_text_ = std::string();
  for (size_t i = same; i < segments.size(); ++i) {
    if (i > 0) wal_text_ += ',';
    json::Codec<WalSegmentDescriptor>::write(wal_text_, segments[i]);
    wal_ends_.push_back(wal_text_.size());
  }
  // Shared, so that the next list (this one and a segment more) is compared
  // chunk by chunk.
  wal_listed_ = segments;
  out.reserve(out.size() + wal_text_.size() + 2);
  out += '[';
  out += wal_text_;
  out += ']';
}

size_t SstTextCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

Result<std::string, JsonError> encode_manifest(const Manifest& m, SstTextCache* cache) {
  // Refuse before writing anything: a record without a stored form would
  // make every later load of the namespace fail.
  for (const auto& v : m.vector_indexes) KORVEL_TRY(check_storable(v));
  for (const auto& d : m.ssts) KORVEL_TRY(check_storable(d.kind_specific));
  std::string out;
  if (cache == nullptr) {
    out.reserve(512 + 1024 * m.ssts.size());
    json::write_record(out, m, kManifestRecord);
    return out;
  }
  // write_record's layout, with the descriptors' text from the cache.
  out += '{';
  bool first = true;
  for (size_t i = 0; i < std::size(kManifestFields); ++i) {
    const json::Field<M>& f = kManifestFields[i];
    if (f.omit && f.omit(m)) continue;
    if (!first) out += ',';
    first = false;
    out += '"';
    out += f.name;
    out += "\":";
    if (i == kSstsField) {
      cache->append_list(out, m.ssts);
    } else if (i == kWalSegmentsField) {
      cache->append_wal_list(out, m.wal_segments);
    } else {
      f.write(out, m);
    }
  }
  out += '}';
  return out;
}

Result<Manifest, JsonError> decode_manifest(std::string_view bytes) {
  return json::read_document(bytes,
                             [](JsonReader& r) { return json::read_record(r, kManifestRecord); });
}

std::optional<std::string> structural_fault(const Manifest& m) {
  for (const SstDescriptor& d : m.ssts) {
    const bool keyed =
        d.kind == SstKind::Nodes || d.kind == SstKind::EdgesFwd || d.kind == SstKind::EdgesInv;
    // Rows are stored by key, so the first key is not above the last; a
    // reversed range would make every key lookup pass the object by.
    if (keyed && d.row_count != 0 && d.max_key < d.min_key)
      return "sst " + d.path + ": min_key is above max_key";
    // A locator holds one entry per row, so a row count below it is damage;
    // readers pass over an SST whose row count says it is empty.
    if (d.kind == SstKind::Nodes && d.node_locator && d.node_locator->entry_count > d.row_count)
      return "sst " + d.path + ": node locator holds " + std::to_string(d.node_locator->entry_count) +
             " entries, more than its " + std::to_string(d.row_count) + " rows";
  }
  return std::nullopt;
}

}  // namespace manifest
}  // namespace korvel
