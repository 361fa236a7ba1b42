// Staging: one mutation becomes an encoded WAL entry, a staged change and an
// overlay entry. Nothing touches the store here.
#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "korvel/core/parallel_parts.h"
#include "korvel/core/utf8.h"
#include "korvel/storage/memtable/unique_index.h"
#include "korvel/storage/objstore/object_name_limits.h"
#include "korvel/storage/session/record_limit.h"
#include "korvel/storage/session/writer_session.h"
#include "korvel/storage/wal/value_json.h"

namespace korvel {

namespace {

// A WAL segment counts its records in a u32.
constexpr size_t kMaxBatchEntries = std::numeric_limits<uint32_t>::max();

// Label names and edge types are stored as UTF-8 text (manifest JSON, WAL
// entries); anything else could never be read back.
Result<void, StorageError> check_text(std::string_view what, std::string_view text) {
  if (utf8::is_valid(text)) return {};
  return unexpected(StorageError(CoreError::type(std::string(what) + " is not valid UTF-8")));
}

// Labels and edge types also become parts of object names.
Result<void, StorageError> check_label(const NamespacePaths& paths, std::string_view label) {
  KORVEL_TRY(check_text("label name", label));
  KORVEL_TRY(object_name_limits::check_name(paths, object_name_limits::NameUse::Label, label));
  return {};
}

Result<void, StorageError> check_edge_type(const NamespacePaths& paths, std::string_view type) {
  KORVEL_TRY(check_text("edge type", type));
  KORVEL_TRY(object_name_limits::check_name(paths, object_name_limits::NameUse::EdgeType, type));
  return {};
}

// The encoded entry holds an upsert's payload verbatim after the key and the
// op's header: the staged change (and later the memtable) shares those bytes
// instead of keeping a second copy of every payload of a bulk load.
Bytes shared_payload(const WalEntry& entry, const Bytes& encoded, Bytes payload) {
  const size_t at = encoded_size(entry.key) + kUpsertEncodedBaseSize;
  if (at > encoded.size() || encoded.size() - at < payload.size()) return payload;
  if (!payload.empty() && std::memcmp(encoded.data() + at, payload.data(), payload.size()) != 0) return payload;
  return encoded.slice(at, payload.size());
}

void put_le(char* at, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<char>(v >> (8 * i));
}

char* put_node_id(char* at, const NodeId& id) {
  put_le(at, id.bytes.size(), 8);
  std::memcpy(at + 8, id.bytes.data(), id.bytes.size());
  return at + 8 + id.bytes.size();
}

// Room for an entry of `key_size` key bytes and `json` as its upsert
// payload, LSN left zero: in `block` when it has the room (a block never
// grows, so entries staged from it earlier stay where they are), else in a
// block of its own of the exact size. Returns where the key goes.
char* reserve_upsert(WriterSession::EncodedEntry& entry, std::shared_ptr<std::string> block, size_t key_size,
                     std::string_view json) {
  entry.payload_at = key_size + kUpsertEncodedBaseSize;
  entry.payload_size = json.size();
  entry.size = entry.payload_at + json.size() + 8;
  if (block == nullptr || block->capacity() - block->size() < entry.size) {
    block = std::make_shared<std::string>();
    block->reserve(entry.size);
  }
  entry.at = block->size();
  block->resize(entry.at + entry.size, '\0');
  char* at = block->data() + entry.at;
  char* op = at + key_size;
  put_le(op, kWalOpUpsertVariant, 4);
  put_le(op + 4, json.size(), 8);
  if (!json.empty()) std::memcpy(op + kUpsertEncodedBaseSize, json.data(), json.size());
  entry.block = std::move(block);
  return at;
}

// The checks every encoded upsert makes before its JSON is written.
Result<void, StorageError> check_record(const PropertyMap& properties) {
  if (auto ok = value_json::check_storable(properties); !ok) return unexpected(StorageError(std::move(ok).error()));
  if (auto ok = record_limit::check(properties); !ok) return unexpected(StorageError(std::move(ok).error()));
  return {};
}

}  // namespace

// The entry as staged: its LSN written into its last eight bytes, the whole
// of it shared with the payload slice that the memtable keeps.
Result<Bytes, StorageError> WriterSession::take_encoded(EncodedEntry& entry, const MemKey& key, uint64_t lsn) {
  std::shared_ptr<std::string> block = std::move(entry.block);
  // The entry ends with its LSN, a little-endian u64.
  constexpr size_t kLsnSize = 8;
  if (block == nullptr || entry.at > block->size() || block->size() - entry.at < entry.size ||
      entry.size < kLsnSize || entry.payload_at > entry.size - kLsnSize ||
      entry.payload_size > entry.size - kLsnSize - entry.payload_at) {
    return unexpected(StorageError::invariant("encoded WAL entry is malformed"));
  }
  KORVEL_TRY(check_entry(key, entry.size));
  put_le(block->data() + entry.at + entry.size - kLsnSize, lsn, 8);
  const auto* data = reinterpret_cast<const uint8_t*>(block->data()) + entry.at;
  return Bytes(std::shared_ptr<const void>(std::move(block)), data, entry.size);
}

void WriterSession::start_staging_call() { ++batch_counter_; }

void WriterSession::reserve_staging(uint64_t more) {
  // Counts come from file metadata: never more than a batch can hold, nor
  // more than a bound that keeps a bogus count from reserving gigabytes.
  constexpr uint64_t kMaxReserve = uint64_t{1} << 22;
  const uint64_t held = staged_entries_.size();
  const uint64_t room = held < kMaxBatchEntries ? kMaxBatchEntries - held : 0;
  more = std::min({more, room, kMaxReserve});
  try {
    staged_entries_.reserve(held + more);
    staged_changes_.reserve(staged_changes_.size() + more);
  } catch (const std::bad_alloc&) {
    // The lists grow as they would have.
    return;
  }
  // Staging fills the room on this thread, one page fault per 4 KiB of it
  // (half of a bulk load's staging time): the pages are mapped on several
  // threads first. At most kMaxPrefault bytes a list, so that a footer that
  // claims more rows than its file holds costs no more memory than that.
  static constexpr size_t kMaxPrefault = size_t{256} << 20;
  auto prefault_room = [](auto& list) {
    const size_t room = (list.capacity() - list.size()) * sizeof(list[0]);
    prefault_in_parts(list.data() + list.size(), std::min(room, kMaxPrefault));
  };
  prefault_room(staged_entries_);
  prefault_room(staged_changes_);
}

uint64_t WriterSession::take_lsn() {
  const uint64_t lsn = next_lsn_;
  if (next_lsn_ != std::numeric_limits<uint64_t>::max()) ++next_lsn_;
  return lsn;
}

Result<void, StorageError> WriterSession::check_entry(const MemKey& key, size_t size) {
  start_staging_call();
  if (const MemKey::Edge* edge = key.as_edge()) KORVEL_TRY(check_edge_type(store_.paths, edge->edge_type));
  if (size > record_limit::kMaxRecordPayload) {
    return unexpected(StorageError(record_limit::too_large(size, false)));
  }
  if (staged_entries_.size() >= kMaxBatchEntries) {
    return unexpected(StorageError::invariant("failed to encode WalEntry: a batch holds at most " +
                                              std::to_string(kMaxBatchEntries) + " entries"));
  }
  return {};
}

void WriterSession::push_staged(Bytes encoded, std::optional<Bytes> payload, uint64_t lsn, MemKey key) {
  staged_entries_.push_back(StagedEntry{lsn, std::move(encoded)});
  const bool is_node = key.is_node();
  staged_changes_.push_back(StagedChange{std::move(key), lsn, std::move(payload)});
  if (is_node) in_batch_ = true;
}

Result<void, StorageError> WriterSession::stage_entry(const WalEntry& entry,
                                                      std::optional<Bytes> payload, uint64_t lsn,
                                                      MemKey key) {
  KORVEL_TRY(check_entry(entry.key, encoded_size(entry)));
  Bytes encoded(encode_wal_entry(entry));
  if (payload) payload = shared_payload(entry, encoded, std::move(*payload));
  push_staged(std::move(encoded), std::move(payload), lsn, std::move(key));
  return {};
}

const Memtable& WriterSession::staged_overlay() const {
  const size_t total = staged_changes_.size();
  if (overlay_settled_ < total) {
    std::vector<MemChange> pending;
    pending.reserve(total - overlay_settled_);
    for (size_t i = overlay_settled_; i < total; ++i) {
      const StagedChange& c = staged_changes_[i];
      pending.push_back(MemChange{&c.key, c.lsn, &c.payload});
    }
    memtable::insert_all(staged_overlay_, pending);
    overlay_settled_ = total;
  }
  return staged_overlay_;
}

Result<Bytes, StorageError> WriterSession::encode_node_record(const NodeWriteRecord& record) {
  // A value the JSON form cannot carry back (a non-finite vector element, a
  // nesting too deep) is refused here, before it can reach the WAL.
  if (auto ok = value_json::check_storable(record.properties); !ok) {
    return unexpected(StorageError(std::move(ok).error()));
  }
  if (auto ok = record_limit::check(record.properties); !ok) {
    return unexpected(StorageError(std::move(ok).error()));
  }
  return record.to_json();
}

Result<uint64_t, StorageError> WriterSession::stage_node_upsert(uint64_t lsn, const NodeId& id,
                                                                NodeWriteRecord record) {
  Bytes payload = KORVEL_TRY(encode_node_record(record));
  return stage_encoded_node(lsn, id, std::move(record), std::move(payload));
}

Result<uint64_t, StorageError> WriterSession::stage_encoded_node(uint64_t lsn, const NodeId& id,
                                                                 NodeWriteRecord record, Bytes payload) {
  KORVEL_TRY(stage_entry(WalEntry{MemKey::node(id), WalOp::upsert(payload), lsn}, payload, lsn,
                         MemKey::node(id)));
  claim_staged_keys(id, record);
  return lsn;
}

void WriterSession::claim_staged_keys(const NodeId& id, const NodeWriteRecord& record) {
  std::vector<std::string> names;
  names.reserve(record.labels.size());
  for (uint32_t label : record.labels) {
    if (const std::string* name = label_dict_.name_of(label)) names.push_back(*name);
  }
  // A poisoned unique index reports itself to every later check; the
  // staged write stands.
  (void)unique_index_->claim_node_keys(id, names, record.properties);
}

Result<bool, StorageError> WriterSession::check_node_rules(std::span<const std::string> labels,
                                                          PropertyMap& properties,
                                                          const NodeRuleScope& scope) const {
  const Manifest& manifest = manifest_state_.manifest;
  auto rewritten = node_rules::check(manifest.schema, manifest.vector_indexes, labels, properties, scope);
  if (!rewritten) return unexpected(StorageError(std::move(rewritten).error()));
  return *rewritten;
}

Result<uint64_t, StorageError> WriterSession::upsert_node(std::optional<std::string_view> label,
                                                          const NodeId& id, NodeWriteRecord record,
                                                          const NodeRuleScope& scope) {
  start_staging_call();
  if (label) {
    const std::string labels[] = {std::string(*label)};
    KORVEL_TRY(check_node_rules(labels, record.properties, scope));
  } else {
    KORVEL_TRY(check_node_rules({}, record.properties, scope));
  }
  const uint64_t lsn = take_lsn();
  record.labels.clear();
  if (label) {
    KORVEL_TRY(check_label(store_.paths, *label));
    record.labels.push_back(KORVEL_TRY(label_dict_.intern(*label)));
  }
  return stage_node_upsert(lsn, id, std::move(record));
}

Result<WriterSession::EncodedEntry, StorageError> WriterSession::encode_node_entry(
    const NodeId& id, const NodeWriteRecord& record, std::shared_ptr<std::string> block) {
  // A value the JSON form cannot carry back (a non-finite vector element, a
  // nesting too deep) is refused here, before it can reach the WAL.
  KORVEL_TRY(check_record(record.properties));
  thread_local std::string json;
  json.clear();
  record.append_json(json);
  EncodedEntry entry;
  char* at = reserve_upsert(entry, std::move(block), kNodeKeyEncodedSize, json);
  put_le(at, kMemKeyNodeVariant, 4);
  put_node_id(at + 4, id);
  return entry;
}

Result<uint64_t, StorageError> WriterSession::upsert_encoded_node(std::string_view label,
                                                                  const NodeId& id,
                                                                  NodeWriteRecord&& record,
                                                                  Result<EncodedEntry, StorageError> entry) {
  start_staging_call();
  const std::string labels[] = {std::string(label)};
  const bool rewritten = KORVEL_TRY(check_node_rules(labels, record.properties));
  const uint64_t lsn = take_lsn();
  KORVEL_TRY(check_label(store_.paths, label));
  const uint32_t label_id = KORVEL_TRY(label_dict_.intern(label));
  if (!entry) return unexpected(std::move(entry).error());
  // Encoded under another label id than the one interned, or before the
  // rules turned a list into a vector: encode again.
  if (rewritten || record.labels.size() != 1 || record.labels[0] != label_id) {
    record.labels.assign(1, label_id);
    return stage_node_upsert(lsn, id, std::move(record));
  }
  MemKey key = MemKey::node(id);
  Bytes encoded = KORVEL_TRY(take_encoded(*entry, key, lsn));
  Bytes payload = encoded.slice(entry->payload_at, entry->payload_size);
  push_staged(std::move(encoded), std::move(payload), lsn, std::move(key));
  claim_staged_keys(id, record);
  return lsn;
}

Result<uint64_t, StorageError> WriterSession::upsert_node_with_labels(
    std::span<const std::string> labels, const NodeId& id, NodeWriteRecord record,
    const NodeRuleScope& scope) {
  start_staging_call();
  KORVEL_TRY(check_node_rules(labels, record.properties, scope));
  const uint64_t lsn = take_lsn();
  std::vector<uint32_t> ids;
  ids.reserve(labels.size());
  for (const std::string& name : labels) {
    KORVEL_TRY(check_label(store_.paths, name));
    ids.push_back(KORVEL_TRY(label_dict_.intern(name)));
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  record.labels = std::move(ids);
  return stage_node_upsert(lsn, id, std::move(record));
}

Result<uint64_t, StorageError> WriterSession::tombstone_node(const NodeId& id) {
  start_staging_call();
  const uint64_t lsn = take_lsn();
  KORVEL_TRY(stage_entry(WalEntry{MemKey::node(id), WalOp::tombstone(), lsn}, std::nullopt, lsn,
                         MemKey::node(id)));
  (void)unique_index_->release_node_keys(id);
  return lsn;
}

Result<Bytes, StorageError> WriterSession::encode_edge_record(const EdgeWriteRecord& record) {
  if (auto ok = value_json::check_storable(record.properties); !ok) {
    return unexpected(StorageError(std::move(ok).error()));
  }
  if (auto ok = record_limit::check(record.properties); !ok) {
    return unexpected(StorageError(std::move(ok).error()));
  }
  return record.to_json();
}

Result<uint64_t, StorageError> WriterSession::upsert_edge(std::string_view edge_type,
                                                          const NodeId& src, const NodeId& dst,
                                                          EdgeWriteRecord record) {
  return upsert_encoded_edge(edge_type, src, dst, encode_edge_record(record));
}

Result<uint64_t, StorageError> WriterSession::upsert_encoded_edge(std::string_view edge_type,
                                                                  const NodeId& src, const NodeId& dst,
                                                                  Result<Bytes, StorageError> encoded) {
  start_staging_call();
  const uint64_t lsn = take_lsn();
  if (!encoded) return unexpected(std::move(encoded).error());
  Bytes payload = std::move(*encoded);
  MemKey key = MemKey::edge(std::string(edge_type), src, dst);
  KORVEL_TRY(stage_entry(WalEntry{key, WalOp::upsert(payload), lsn}, payload, lsn, key));
  return lsn;
}

Result<WriterSession::EncodedEntry, StorageError> WriterSession::encode_edge_entry(
    std::string_view edge_type, const NodeId& src, const NodeId& dst, const EdgeWriteRecord& record,
    std::shared_ptr<std::string> block) {
  KORVEL_TRY(check_record(record.properties));
  thread_local std::string json;
  json.clear();
  record.append_json(json);
  EncodedEntry entry;
  char* at = reserve_upsert(entry, std::move(block), kEdgeKeyEncodedBaseSize + edge_type.size(), json);
  put_le(at, kMemKeyEdgeVariant, 4);
  put_le(at + 4, edge_type.size(), 8);
  at += 12;
  if (!edge_type.empty()) std::memcpy(at, edge_type.data(), edge_type.size());
  put_node_id(put_node_id(at + edge_type.size(), src), dst);
  return entry;
}

Result<uint64_t, StorageError> WriterSession::upsert_encoded_edge_entry(
    std::string_view edge_type, const NodeId& src, const NodeId& dst,
    Result<EncodedEntry, StorageError> entry) {
  start_staging_call();
  const uint64_t lsn = take_lsn();
  if (!entry) return unexpected(std::move(entry).error());
  MemKey key = MemKey::edge(std::string(edge_type), src, dst);
  Bytes encoded = KORVEL_TRY(take_encoded(*entry, key, lsn));
  Bytes payload = encoded.slice(entry->payload_at, entry->payload_size);
  push_staged(std::move(encoded), std::move(payload), lsn, std::move(key));
  return lsn;
}

Result<uint64_t, StorageError> WriterSession::tombstone_edge(std::string_view edge_type,
                                                             const NodeId& src, const NodeId& dst) {
  start_staging_call();
  const uint64_t lsn = take_lsn();
  MemKey key = MemKey::edge(std::string(edge_type), src, dst);
  KORVEL_TRY(stage_entry(WalEntry{key, WalOp::tombstone(), lsn}, std::nullopt, lsn, key));
  return lsn;
}

}  // namespace korvel
