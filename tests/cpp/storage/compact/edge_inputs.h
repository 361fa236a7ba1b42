// Edge SSTs for the edge merge's tests: random inputs written by the edge
// SST writer, and the same inputs with their property streams cut into
// record batches of other sizes (empty ones too) and stored raw, as one
// zstd frame or as two, as a writer other than ours might store them.
#pragma once

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "korvel/core/zstd_codec.h"
#include "korvel/storage/sst/edges/property_stream.h"
#include "korvel/storage/sst/edges/reader.h"
#include "korvel/storage/sst/edges/writer.h"
#include "storage/sst/edges/edge_sst_fixtures.h"

namespace korvel::compact::edge_inputs {

inline NodeId id_of(uint64_t hi, uint64_t lo) {
  NodeId id;
  for (int i = 0; i < 8; ++i) {
    id.bytes[7 - i] = static_cast<uint8_t>(hi >> (8 * i));
    id.bytes[15 - i] = static_cast<uint8_t>(lo >> (8 * i));
  }
  return id;
}

// The declared properties every input is written with.
inline const std::vector<std::string>& declared() {
  static const std::vector<std::string> names{"w", "note"};
  return names;
}

// A random input over keys and partners drawn from small spaces, so that
// inputs overlap; LSNs from a small range, so that versions tie.
inline std::string random_input(std::mt19937_64& rng, uint64_t key_space, uint64_t max_keys) {
  edges::EdgeSstWriterConfig cfg;
  cfg.edge_type = "T";
  cfg.properties = declared();
  cfg.compress_streams = rng() % 2;
  cfg.split_limit = rng() % 2 ? uint64_t{2} : uint64_t{1024};
  const bool with_w = rng() % 4 != 0;
  const bool with_overflow = rng() % 3 != 0;
  std::set<NodeId> keys;
  const uint64_t want = 1 + rng() % max_keys;
  for (uint64_t i = 0; i < want; ++i) keys.insert(id_of(rng() % 3, rng() % key_space));
  cfg.expected_keys = keys.size();
  edges::EdgeSstWriter w(cfg);
  for (const NodeId& k : keys) {
    const uint64_t degree = rng() % 10 == 0 ? 20 + rng() % 60 : 1 + rng() % 4;
    std::set<NodeId> partners;
    for (uint64_t i = 0; i < degree; ++i) partners.insert(id_of(rng() % 2, rng() % (key_space + 8)));
    for (const NodeId& p : partners) {
      edges::EdgeSstRecord r;
      r.key_id = k;
      r.partner = p;
      r.lsn = 1 + rng() % 6;
      r.tombstone = rng() % 6 == 0;
      r.declared_values.resize(2);
      if (!r.tombstone) {
        if (with_w && rng() % 3) r.declared_values[0] = std::to_string(rng() % 1000);
        if (rng() % 4 == 0) r.declared_values[1] = "\"n" + std::string(rng() % 40, 'x') + "\"";
        if (with_overflow && rng() % 2) r.overflow_json = "{\"x\":" + std::to_string(rng() % 100) + "}";
      }
      auto pushed = w.push_key(std::move(r));
      EXPECT_TRUE(pushed) << pushed.error().to_string();
    }
  }
  auto built = std::move(w).finish();
  EXPECT_TRUE(built) << built.error().to_string();
  return Bytes(built->bytes).to_string();
}

// One IPC stream of `values` in batches whose sizes `next_size` picks.
template <typename NextSize>
std::string ipc_stream(const std::string& name, const edges::PropertyValues& values, NextSize next_size) {
  auto schema = arrow::schema({arrow::field(name, arrow::utf8(), true)});
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto writer = arrow::ipc::MakeStreamWriter(sink, schema).ValueOrDie();
  size_t at = 0;
  for (;;) {
    const size_t n = std::min(next_size(), values.size() - at);
    arrow::StringBuilder b;
    for (size_t i = at; i < at + n; ++i) {
      EXPECT_TRUE((values[i] ? b.Append(*values[i]) : b.AppendNull()).ok());
    }
    std::shared_ptr<arrow::Array> array;
    EXPECT_TRUE(b.Finish(&array).ok());
    EXPECT_TRUE(writer->WriteRecordBatch(*arrow::RecordBatch::Make(schema, static_cast<int64_t>(n), {array})).ok());
    at += n;
    if (at == values.size()) break;
  }
  EXPECT_TRUE(writer->Close().ok());
  return sink->Finish().ValueOrDie()->ToString();
}

// What recut_streams does wrong to one stream: rows dropped (negative) or
// added, or a codec byte written in place of the true one.
struct Damage {
  std::string stream;
  int row_delta = 0;
  std::optional<uint8_t> codec;
};

// `sst` with every property stream re-cut at random and stored in a random
// form, and `damage` done.
inline std::string recut_streams(const std::string& sst, std::mt19937_64& rng, const Damage& damage = {}) {
  using namespace edges;
  const EdgeSstReader r = EdgeSst::open(Bytes(sst)).value();
  edges::testing::RawSst raw;
  raw.header = r.header();
  raw.tail.key_count = r.key_count();
  raw.tail.edge_count = r.edge_count();
  raw.tail.offsets_bits = r.offsets_bits();
  raw.tail.min_key = r.min_key();
  raw.tail.max_key = r.max_key();
  raw.tail.min_lsn = r.min_lsn();
  raw.tail.max_lsn = r.max_lsn();
  raw.tail.schema_version_min = r.schema_version_min();
  raw.tail.schema_version_max = r.schema_version_max();
  for (const SectionEntry& e : r.sections()) {
    if (e.kind != static_cast<uint16_t>(SectionKind::PropertyStream)) {
      raw.sections.emplace_back(e.kind, e.name, r.section_bytes(e).value().to_string(), e.codec);
      continue;
    }
    PropertyValues values = EdgePropertyStream::decode(r, e.name).value().value();
    const bool damaged = e.name == damage.stream;
    if (damaged) {
      if (damage.row_delta < 0) values.resize(values.size() - static_cast<size_t>(-damage.row_delta));
      for (int i = 0; i < damage.row_delta; ++i) values.emplace_back("1");
    }
    const uint64_t most = 1 + rng() % 300;
    const std::string ipc = ipc_stream(e.name, values, [&]() -> size_t {
      return rng() % 5 == 0 ? 0 : static_cast<size_t>(1 + rng() % most);
    });
    switch (rng() % 3) {
      case 0:
        raw.sections.emplace_back(e.kind, e.name, ipc, kCodecRaw);
        break;
      case 1:
        raw.sections.emplace_back(e.kind, e.name, *zstd::compress(ipc, 1), kCodecZstd);
        break;
      default: {
        const size_t cut = rng() % (ipc.size() + 1);
        raw.sections.emplace_back(e.kind, e.name,
                                  *zstd::compress(ipc.substr(0, cut), 3) + *zstd::compress(ipc.substr(cut), 1),
                                  kCodecZstd);
      }
    }
    if (damaged && damage.codec) raw.sections.back().codec = *damage.codec;
  }
  return edges::testing::assemble(raw);
}

}  // namespace korvel::compact::edge_inputs
