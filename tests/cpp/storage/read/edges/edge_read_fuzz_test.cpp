// Randomised decoding of what edge reads take from stored bytes: edge-point
// index values, partner blocks and edge SSTs with property streams. Damaged
// input gives an error, never a crash; intact input decodes exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "korvel/core/hash.h"
#include "korvel/core/little_endian.h"
#include "korvel/storage/read/edges/edge_point.h"
#include "korvel/storage/read/edges/edge_streams.h"
#include "korvel/storage/sst/edges/edge_point.h"
#include "korvel/storage/sst/edges/encoding.h"
#include "korvel/storage/sst/edges/reader.h"
#include "korvel/storage/sst/edges/writer.h"
#include "korvel/storage/wal/value_json.h"

namespace korvel {
namespace {

// Each byte is drawn from 0 to spread - 1, so a small spread gives ids with many equal bytes. The
// spread must be at least 1, as it is used as a modulus.
NodeId random_id(std::mt19937_64& rng, int spread) {
  NodeId id;
  for (auto& b : id.bytes) b = static_cast<uint8_t>(rng() % spread);
  return id;
}

// Makes one to four edits: change a byte, cut the tail or insert a byte. The XOR operand is 1 to
// 255, so a single change always alters its byte, but later edits can undo earlier ones. Callers
// therefore cannot assume that the result differs or is invalid. A cut to length zero ends the
// loop, which keeps the modulus by size valid.
void mutate(std::string& s, std::mt19937_64& rng) {
  const int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits && !s.empty(); ++i) {
    switch (rng() % 3) {
      case 0: s[rng() % s.size()] ^= static_cast<char>(1 + rng() % 255); break;
      case 1: s.resize(rng() % s.size()); break;
      default: s.insert(rng() % (s.size() + 1), 1, static_cast<char>(rng())); break;
    }
  }
}

// The fixed seed makes each run repeat the same inputs, so a failure can be reproduced. The intact
// value must decode exactly; the damaged one may still decode, but if it fails, the error must be
// an Invariant.
TEST(EdgeReadFuzz, EdgePointValuesDecodeOrFailCleanly) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 4000; ++i) {
    const uint64_t lsn = rng();
    const bool tomb = rng() % 2;
    // A tombstone gets an empty payload because the decoder refuses one that carries properties.
    std::string payload = tomb ? "" : R"({"k":"v)" + std::to_string(rng() % 100) + R"("})";
    std::string value = edges::EdgePointValue::encode(lsn, tomb, payload);
    auto ok = read::decode_edge_point_value(Bytes(value), true);
    ASSERT_TRUE(ok) << ok.error().to_string();
    ASSERT_EQ(ok->lsn, lsn);
    ASSERT_EQ(std::holds_alternative<EdgePointVersion::Tombstone>(ok->v), tomb);
    mutate(value, rng);
    auto bad = read::decode_edge_point_value(Bytes(value), rng() % 2);
    if (!bad) {
      ASSERT_TRUE(bad.error().is<StorageError::Invariant>());
    }
  }
}

TEST(EdgeReadFuzz, PartnerBlocksAreSearchedExactlyOrRefused) {
  std::mt19937_64 rng(12);
  for (int i = 0; i < 3000; ++i) {
    std::vector<NodeId> partners;
    const size_t n = rng() % 20;
    // The spread is 4 in about a quarter of the rounds and 257 in the others, where a draw of 256
    // wraps to 0 in the cast to a byte.
    const int spread = 1 + static_cast<int>(rng() % 4 == 0 ? 3 : 256);
    for (size_t k = 0; k < n; ++k) partners.push_back(random_id(rng, spread));
    // Sorting comes first because unique drops only neighbouring duplicates. The sorted order also
    // defines the position expected for each partner and is what binary_search below needs.
    std::sort(partners.begin(), partners.end());
    partners.erase(std::unique(partners.begin(), partners.end()), partners.end());
    std::string block;
    edges::encoding::append_partner_block(block, partners, rng() % 2 ? 0 : 1024);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(block.data()), block.size());
    for (size_t k = 0; k < partners.size(); ++k) {
      auto r = read::find_block_partner(bytes, partners[k]);
      ASSERT_TRUE(r) << r.error().to_string();
      ASSERT_EQ(*r, std::optional<uint64_t>(k));
    }
    // Usually absent from the block, and the block itself may be empty, so this covers the "not
    // found" answer with binary_search as the reference.
    const NodeId probe = random_id(rng, spread);
    auto r = read::find_block_partner(bytes, probe);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->has_value(), std::binary_search(partners.begin(), partners.end(), probe));
    mutate(block, rng);
    // The mutation may have resized or moved the string's buffer, so the earlier span must not be
    // used again. The outcome is ignored, since damage can leave a block that still parses.
    const std::span<const uint8_t> damaged(reinterpret_cast<const uint8_t*>(block.data()),
                                           block.size());
    (void)read::find_block_partner(damaged, probe);
  }
}

// Each round writes one SST and opens it 40 times, first intact and then with fresh damage to a
// new copy.
TEST(EdgeReadFuzz, DamagedEdgeSstsAndStreamsFailCleanly) {
  std::mt19937_64 rng(13);
  for (int round = 0; round < 40; ++round) {
    edges::EdgeSstWriterConfig cfg;
    cfg.edge_type = "T";
    cfg.properties = {"w"};
    cfg.compress_streams = rng() % 2;
    cfg.split_limit = rng() % 2 ? 1 : 1024;
    edges::EdgeSstWriter writer(cfg);
    std::vector<std::pair<NodeId, NodeId>> pairs;
    for (int k = 0; k < 30; ++k) pairs.emplace_back(random_id(rng, 4), random_id(rng, 256));
    // Rows are pushed in ascending key and partner order without repeats, so the row count can be
    // compared with pairs.size() afterwards.
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    for (const auto& [key, partner] : pairs) {
      edges::EdgeSstRecord rec;
      rec.key_id = key;
      rec.partner = partner;
      rec.lsn = rng() % 1000;
      rec.tombstone = rng() % 5 == 0;
      // One cell per name in cfg.properties, in the same order.
      rec.declared_values = {std::optional<std::string>(std::to_string(rng() % 50))};
      if (rng() % 2) rec.overflow_json = R"({"x":"y"})";
      ASSERT_TRUE(writer.push_key(std::move(rec)));
    }
    auto build = std::move(writer).finish();
    ASSERT_TRUE(build) << build.error().to_string();
    // Pass 0 leaves the bytes intact and is the control: there the rows and streams must decode.
    for (int m = 0; m < 40; ++m) {
      std::string bytes = build->bytes.to_string();
      if (m > 0) mutate(bytes, rng);
      auto reader = edges::EdgeSst::open(Bytes(std::move(bytes)));
      // Refusing damaged bytes at open is a valid outcome and ends this pass.
      if (!reader) continue;
      auto rows = reader->partners();
      const std::string names[] = {"w", "__overflow_json"};
      auto streams = read::decode_edge_property_streams(*reader, names);
      if (m == 0) {
        ASSERT_TRUE(rows && streams);
        ASSERT_EQ(rows->size(), pairs.size());
      }
      // The streamed rows are the listed rows, or the same failure.
      std::vector<edges::EdgeSstRow> visited;
      // Returning true keeps the walk going to the last row.
      auto walked = reader->visit_rows([&](const edges::EdgeSstRow& row) {
        visited.push_back(row);
        return true;
      });
      ASSERT_EQ(walked.has_value(), rows.has_value());
      if (rows) {
        ASSERT_EQ(visited, *rows);
      }
      if (!rows || !streams) continue;
      EdgeStreamSet set;
      set.streams = std::move(*streams);
      for (uint64_t r = 0; r < rows->size(); ++r) {
        (void)set.properties_at(r);
        (void)set.property_at(r, "w");
      }
      // The keys come from the intact SST, so a damaged one may no longer hold them; the lookup
      // only has to return.
      for (const auto& [key, partner] : pairs) (void)reader->partner_block_at(key);
    }
  }
}

// One property read alone agrees with the whole map, over random declared
// cells and overflow objects (keys that contain the asked name, escaped
// keys, non-ASCII keys) and damaged texts: the same value, or an error
// exactly where the whole decode reads the damaged text.
TEST(EdgeReadFuzz, RandomSinglePropertyReadsAgreeWithTheWholeMap) {
  std::mt19937_64 rng(15);
  // Only the first three names are used for declared columns, while overflow objects draw from all
  // of them, so one name can occur in both places.
  const std::vector<std::string> keys = {"weight", "weights", "w", "xweight", "we\"ight",
                                         "wéight", "since", ""};
  // The string value equals a key name, so a search for "weight" that looked only at the raw text
  // could take a value for the key.
  auto random_value = [&]() -> PropertyValue {
    switch (rng() % 4) {
      case 0: return PropertyValue(static_cast<int64_t>(rng() % 1000) - 500);
      case 1: return PropertyValue(static_cast<double>(rng() % 1000) / 7.0);
      case 2: return PropertyValue(std::string("weight"));
      default: return PropertyValue(rng() % 2 == 0);
    }
  };
  int compared = 0;
  for (int i = 0; i < 5000; ++i) {
    std::vector<edges::DeclaredColumnCells> columns;
    const size_t declared = rng() % 3;
    for (size_t c = 0; c < declared; ++c) {
      // Two columns may draw the same name. A column has 0 to 2 cells while the row asked for is 0
      // to 2, so the row can lie past the end of a column, and about a third of the cells are left
      // empty.
      edges::DeclaredColumnCells column{keys[rng() % 3], {}};
      column.cells.resize(rng() % 3);
      for (auto& cell : column.cells) {
        if (rng() % 3 == 0) continue;
        std::string text;
        value_json::write_value(random_value(), text);
        if (rng() % 10 == 0) mutate(text, rng);
        cell = std::move(text);
      }
      columns.push_back(std::move(column));
    }
    std::optional<std::string> overflow;
    if (rng() % 4 != 0) {
      PropertyMap map;
      const size_t entries = rng() % 4;
      // A repeated key replaces the earlier value, so the map can hold fewer entries than were
      // drawn.
      for (size_t e = 0; e < entries; ++e) map.insert_or_assign(keys[rng() % keys.size()], random_value());
      std::string text;
      value_json::write_property_map(map, text);
      if (rng() % 3 == 0) {
        // The same object with every key character escaped.
        std::string escaped;
        bool in_key = false;
        for (size_t k = 0; k < text.size(); ++k) {
          const char ch = text[k];
          if (ch == '"' && (k == 1 || text[k - 1] == ',' || text[k - 1] == '{')) in_key = true;
          else if (ch == '"' && in_key) in_key = false;
          else if (in_key && static_cast<unsigned char>(ch) < 0x80 && ch != '\\') {
            // The escape takes six characters and the terminator one, so eight bytes are enough.
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(ch));
            escaped += buf;
            continue;
          }
          escaped += ch;
        }
        text = std::move(escaped);
      }
      if (rng() % 10 == 0) mutate(text, rng);
      overflow = std::move(text);
    }
    const uint64_t row = rng() % 3;
    auto whole = edges::decode_declared_properties(columns, overflow, row);
    for (const std::string& name : keys) {
      auto one = edges::decode_declared_property(columns, overflow, row, name);
      if (!whole) {
        // A damaged text that the lone read skips (another key's cell, or an
        // overflow object without the name) is not its failure.
        continue;
      }
      // Once the whole map has decoded, reading any one name must succeed too, and an absent name
      // gives an empty optional, not an error.
      ASSERT_TRUE(one) << one.error().to_string();
      auto it = whole->find(name);
      ASSERT_EQ(one->has_value(), it != whole->end()) << name << " in " << overflow.value_or("-");
      if (it != whole->end()) {
        ASSERT_EQ(**one, it->second);
      }
      ++compared;
    }
  }
  // 5000 rounds with 8 names allow at most 40000 comparisons. The bound makes the test fail if
  // damage caused so many rounds to be skipped that little was compared.
  EXPECT_GT(compared, 20000);
}

// Damages one property stream's body and re-seals the object (the stream's
// checksum in the section table, then the footer checksum), so the damage
// reaches the stream decoder instead of the checksums.
std::string damage_stream(const std::string& sst, const edges::SectionEntry& stream,
                          std::mt19937_64& rng) {
  std::string out = sst;
  std::string body = out.substr(stream.offset, stream.length);
  mutate(body, rng);
  // A shortened body is padded with zeros and a lengthened one is cut, so the offsets and lengths
  // in the section table stay true.
  body.resize(stream.length, '\0');  // the section keeps its length
  out.replace(stream.offset, stream.length, body);
  const uint64_t n = out.size();
  // The footer length is a 32-bit number 12 bytes before the end. It counts the trailer as well,
  // so the section table starts at n - footer_len and stops where the trailer begins.
  const uint32_t footer_len = le::load_u32(reinterpret_cast<const uint8_t*>(out.data()) + n - 12);
  const uint64_t footer_start = n - footer_len;
  // Walks the table entry by entry. Within an entry the section offset is at byte 2, the section
  // checksum at byte 20 and the name length at byte 28; the name follows the fixed part, so the
  // entries differ in size.
  for (uint64_t at = footer_start; at + edges::kSectionEntryFixedSize <= n - edges::kTrailerSize;) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(out.data()) + at;
    const uint64_t offset = le::load_u64(p + 2);
    const size_t name_len = p[28];
    if (offset == stream.offset) {
      const uint64_t h = xxh3_64(body);
      std::memcpy(out.data() + at + 20, &h, 8);
      break;
    }
    at += edges::kSectionEntryFixedSize + name_len;
  }
  // Must come after the section checksum is patched, because that checksum lies inside the range
  // summed here.
  const uint64_t footer_sum =
      xxh3_64(std::string_view(out).substr(footer_start, n - edges::kTrailerSize - footer_start));
  std::memcpy(out.data() + n - edges::kTrailerSize, &footer_sum, 8);
  return out;
}

TEST(EdgeReadFuzz, DamagedPropertyStreamsBehindValidChecksumsFailCleanly) {
  std::mt19937_64 rng(14);
  int decoded_damage = 0;
  for (int round = 0; round < 30; ++round) {
    edges::EdgeSstWriterConfig cfg;
    cfg.edge_type = "T";
    cfg.properties = {"w"};
    cfg.compress_streams = round % 2;
    edges::EdgeSstWriter writer(cfg);
    for (int k = 0; k < 50; ++k) {
      edges::EdgeSstRecord rec;
      rec.key_id = NodeId{};
      // The last byte counts from 0 to 49, which gives distinct keys in ascending order.
      rec.key_id.bytes[15] = static_cast<uint8_t>(k);
      rec.partner = rec.key_id;
      rec.lsn = k + 1;
      rec.declared_values = {std::optional<std::string>(std::to_string(k))};
      rec.overflow_json = R"({"x":"y"})";
      ASSERT_TRUE(writer.push_key(std::move(rec)));
    }
    auto build = std::move(writer).finish();
    ASSERT_TRUE(build) << build.error().to_string();
    // The intact SST is opened only to find the offset, length and name of its property streams.
    auto intact = edges::EdgeSst::open(Bytes(build->bytes));
    ASSERT_TRUE(intact) << intact.error().to_string();
    for (const edges::SectionEntry& e : intact->sections()) {
      if (e.kind != static_cast<uint16_t>(edges::SectionKind::PropertyStream)) continue;
      for (int m = 0; m < 30; ++m) {
        auto reader = edges::EdgeSst::open(Bytes(damage_stream(build->bytes.to_string(), e, rng)));
        // Opening has to succeed despite the damage. A failure here would mean that the checksums
        // were not resealed properly and the stream decoder was never reached.
        ASSERT_TRUE(reader) << reader.error().to_string();
        auto cells = edges::EdgePropertyStream::decode_texts(*reader, e.name);
        if (!cells) {
          ++decoded_damage;
          continue;
        }
        EdgeStreamSet set;
        // The overflow column has its own slot in the set and may be absent there; a declared
        // column is added only when its cells are present.
        if (e.name == edges::kOverflowColumn) {
          set.overflow = std::move(*cells);
        } else if (*cells) {
          set.streams.push_back(edges::DeclaredColumnTexts{e.name, std::move(**cells)});
        }
        // Damage may also decode into altered cells, so each of the 50 rows is read as well; the
        // values are ignored.
        for (uint64_t r = 0; r < 50; ++r) (void)set.properties_at(r);
      }
    }
  }
  EXPECT_GT(decoded_damage, 0);  // the damage did reach the decoder
}

}  // namespace
}  // namespace korvel
