// Test fixtures for edge SSTs: byte helpers, node ids, and an assembler that
// lays out any header, section list, table and tail (including broken ones)
// so that each open check can be reached on its own.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "korvel/core/bytes.h"
#include "korvel/core/hash.h"
#include "korvel/core/little_endian.h"
#include "korvel/core/node_id.h"
#include "korvel/storage/error.h"
#include "korvel/storage/sst/edges/format.h"
#include "korvel/storage/sst/edges/writer.h"

namespace korvel::edges::testing {

inline std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}
inline std::string le16(uint16_t v) { std::string s; le::append_u16(s, v); return s; }
inline std::string le32(uint32_t v) { std::string s; le::append_u32(s, v); return s; }
inline std::string le64(uint64_t v) { std::string s; le::append_u64(s, v); return s; }

// An id whose bytes are hi then lo, both big-endian, so ids order like (hi, lo).
inline NodeId id_of(uint64_t hi, uint64_t lo) {
  NodeId id;
  for (int i = 0; i < 8; ++i) {
    id.bytes[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    id.bytes[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  return id;
}
inline std::string raw(const NodeId& id) {
  return std::string(reinterpret_cast<const char*>(id.bytes.data()), 16);
}

struct RawSection {
  RawSection(uint16_t kind, std::string name, std::string body, uint8_t codec = kCodecRaw,
             std::optional<uint64_t> offset = {}, std::optional<uint64_t> length = {},
             std::optional<uint64_t> xxh3 = {})
      : kind(kind), name(std::move(name)), body(std::move(body)), codec(codec), offset(offset),
        length(length), xxh3(xxh3) {}

  uint16_t kind;
  std::string name;
  std::string body;
  uint8_t codec = kCodecRaw;
  // Overrides of the table entry; by default the body's place and checksum.
  std::optional<uint64_t> offset;
  std::optional<uint64_t> length;
  std::optional<uint64_t> xxh3;
};

struct RawSst {
  EdgeSstHeader header;
  std::vector<RawSection> sections;
  FixedTail tail;  // section_count is set from `sections` unless overridden
  std::optional<uint32_t> section_count;
  std::optional<uint32_t> footer_len;
  // Bytes written verbatim at the end of the table (a truncated entry).
  std::string table_suffix;
};

inline std::string assemble(const RawSst& s) {
  std::string out;
  s.header.encode_to(out);
  std::vector<SectionEntry> table;
  for (const RawSection& r : s.sections) {
    SectionEntry e;
    e.kind = r.kind;
    e.name = r.name;
    e.codec = r.codec;
    e.offset = r.offset.value_or(out.size());
    e.length = r.length.value_or(r.body.size());
    e.xxh3 = r.xxh3.value_or(xxh3_64(r.body));
    out += r.body;
    table.push_back(e);
  }
  const size_t footer_start = out.size();
  for (const SectionEntry& e : table) e.encode_to(out);
  out += s.table_suffix;
  FixedTail tail = s.tail;
  tail.section_count = s.section_count.value_or(static_cast<uint32_t>(table.size()));
  tail.encode_to(out);
  Trailer t;
  t.footer_checksum = xxh3_64(std::string_view(out).substr(footer_start));
  t.footer_len = s.footer_len.value_or(static_cast<uint32_t>(out.size() - footer_start + 20));
  t.encode_to(out);
  return out;
}

// Recomputes the footer checksum over [N - footer_len, N - 20) after a test
// changed bytes there.
inline void reseal(std::string& obj) {
  const size_t n = obj.size();
  const uint32_t footer_len = le::load_u32(reinterpret_cast<const uint8_t*>(obj.data()) + n - 12);
  const size_t f = n - footer_len;
  const std::string sum = le64(xxh3_64(std::string_view(obj).substr(f, n - 20 - f)));
  obj.replace(n - 20, 8, sum);
}

// Offset of the fixed tail in an object.
inline size_t tail_at(const std::string& obj) { return obj.size() - 105; }

// The display text of an error, or "ok".
template <class T>
std::string error_text(const Result<T, StorageError>& r) {
  return r ? std::string("ok") : r.error().to_string();
}

inline std::string corrupted_text(const std::string& detail) {
  return "corrupted artefact at <edges>: " + detail;
}
inline std::string invariant_text(const std::string& message) {
  return "invariant violation: " + message;
}

// A small valid object: keys 1..3 with 1, 2 and 3 partners, a tombstone at
// edge 4, LSNs 10 + edge row, and an overflow stream on every other edge.
inline std::string sample_object() {
  EdgeSstWriterConfig cfg;
  cfg.edge_type = "REL";
  EdgeSstWriter w(cfg);
  uint64_t row = 0;
  for (uint64_t k = 1; k <= 3; ++k)
    for (uint64_t p = 0; p < k; ++p, ++row) {
      EdgeSstRecord r;
      r.key_id = id_of(k, 0);
      r.partner = id_of(0, 100 + p);
      r.lsn = 10 + row;
      r.tombstone = row == 4;
      if (row % 2 == 0) r.overflow_json = "{\"n\":" + std::to_string(row) + "}";
      auto pushed = w.push_key(std::move(r));
      if (!pushed) return {};
    }
  auto build = std::move(w).finish();
  return build ? build->bytes.to_string() : std::string();
}

// One edge record, as a writer takes it.
inline EdgeSstRecord rec(NodeId key, NodeId partner, uint64_t lsn = 1, bool tombstone = false,
                         std::vector<std::optional<std::string>> declared = {},
                         std::optional<std::string> overflow = std::nullopt) {
  EdgeSstRecord r;
  r.key_id = key;
  r.partner = partner;
  r.lsn = lsn;
  r.tombstone = tombstone;
  r.declared_values = std::move(declared);
  r.overflow_json = std::move(overflow);
  return r;
}

}  // namespace korvel::edges::testing
