/*
 * Feeds memtable::staged_nodes seeded random overlays and checks what it returns for each staged
 * node. The first test compares its labels with those NodeWriteRecord::from_json finds in the same
 * JSON, the second damages payloads and accepts a result or an error, and the third uses tens of
 * thousands of rows with two bad payloads. random_record and random_value build the records, with
 * property names and strings meant to mislead a scan for the labels field. Seeds are fixed
 * constants, so each run starts its generator from the same state.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "korvel/storage/memtable/memtable.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel {
namespace {

NodeId id_of(uint64_t n) {
  NodeId id;
  // Writes n big-endian into bytes 8 to 15, so comparing ids byte by byte orders them as the
  // numbers do: 258 ends in 1, 2 and sorts after 255. The tests rely on this when they use the row
  // number as the index into the staged result.
  for (size_t i = 0; i < 8; ++i) id.bytes[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return id;
}

PropertyValue random_value(std::mt19937_64& rng, int depth = 0) {
  // Depth 0 and 1 draw from all nine kinds and depth 2 from the first seven, which leaves out
  // lists and maps. Containers therefore nest at most two deep and the recursion ends.
  switch (rng() % (depth < 2 ? 9 : 7)) {
    case 0: return PropertyValue(static_cast<bool>(rng() % 2));
    case 1: return PropertyValue(static_cast<int64_t>(rng()));
    // An int32 divided by 7 is always finite, which keeps NaN and infinity out, as JSON has no
    // number for them.
    case 2: return PropertyValue(static_cast<double>(static_cast<int32_t>(rng())) / 7.0);
    // The fixed tail holds a quote, a backslash and two closing brackets. A reader that skips
    // values without honouring string escapes would end the value too early here.
    case 3: return PropertyValue(std::string(rng() % 12, static_cast<char>('a' + rng() % 26)) + "\"\\]}");
    case 4: return PropertyValue(std::vector<uint8_t>(rng() % 6, static_cast<uint8_t>(rng())));
    case 5: {
      std::vector<float> v(rng() % 70);
      for (float& x : v) x = static_cast<float>(static_cast<int32_t>(rng())) / 1e5f;
      return PropertyValue(std::move(v));
    }
    case 6: return PropertyValue();
    case 7: {
      std::vector<PropertyValue> items;
      for (size_t i = rng() % 4; i > 0; --i) items.push_back(random_value(rng, depth + 1));
      return PropertyValue(std::move(items));
    }
    default: {
      PropertyMap m;
      // Nested keys read "labels1" to "labels3", so a match on the prefix alone, or at the wrong
      // depth, would pick up the wrong labels.
      for (size_t i = rng() % 4; i > 0; --i) m.insert_or_assign("labels" + std::to_string(i), random_value(rng, depth + 1));
      return PropertyValue(std::move(m));
    }
  }
}

NodeWriteRecord random_record(std::mt19937_64& rng) {
  NodeWriteRecord r;
  r.schema_version = rng() % 3;
  for (size_t i = rng() % 6; i > 0; --i) {
    // Property names that look like the record's own fields must not confuse it.
    const char* names[] = {"labels", "schema_version", "properties", "name", "embedding"};
    // Up to five draws from five names can repeat, and the later value then replaces the earlier
    // one, so a record may hold fewer properties than were drawn.
    r.properties.insert_or_assign(names[rng() % 5], random_value(rng));
  }
  for (size_t i = rng() % 4; i > 0; --i) r.labels.push_back(static_cast<uint32_t>(rng() % 5));
  return r;
}

// The labels a commit reads from each staged node are the ones the full
// record decoder finds, whatever else the payload holds.
TEST(StagedNodesFuzz, RandomRecordsGiveTheDecodedLabels) {
  // A label id is an index into this list. random_record draws ids 0 to 4, so each id here
  // resolves to a name.
  const std::vector<std::string> names = {"A", "B", "C", "D", "E"};
  std::mt19937_64 rng(41);
  for (int round = 0; round < 300; ++round) {
    Memtable overlay;
    std::vector<std::optional<NodeWriteRecord>> written;
    const size_t rows = 1 + rng() % 20;
    for (size_t i = 0; i < rows; ++i) {
      if (rng() % 6 == 0) {
        memtable::insert(overlay, MemKey::node(id_of(i)), i, std::nullopt);
        // The empty optional keeps written[i] lined up with row i, for a row staged without a
        // payload.
        written.emplace_back();
      } else {
        NodeWriteRecord r = random_record(rng);
        memtable::insert(overlay, MemKey::node(id_of(i)), i, r.to_json());
        written.push_back(std::move(r));
      }
    }
    auto staged = memtable::staged_nodes(overlay.map(), names);
    ASSERT_TRUE(staged.has_value()) << staged.error().to_string();
    ASSERT_EQ(staged->size(), rows);
    for (size_t i = 0; i < rows; ++i) {
      EXPECT_EQ((*staged)[i].id, id_of(i));
      // Stays default-constructed for a row without a payload, which must come back not live and
      // with no labels.
      NodeLabels expected;
      if (written[i]) {
        expected.live = true;
        // The expected labels come from decoding the JSON again, not from the record in memory, so
        // the two readers are compared on the same text.
        auto decoded = NodeWriteRecord::from_json(written[i]->to_json());
        ASSERT_TRUE(decoded.has_value());
        for (uint32_t l : decoded->labels) expected.labels.insert(names[l]);
      }
      EXPECT_EQ((*staged)[i].version, expected) << round << " " << i;
    }
  }
}

// Damaged payloads: an answer or an error, never a crash.
TEST(StagedNodesFuzz, MutatedPayloadsNeverCrash) {
  const std::vector<std::string> names = {"A", "B", "C", "D", "E"};
  std::mt19937_64 rng(43);
  for (int round = 0; round < 5000; ++round) {
    // Copies the bytes out, because the JSON buffer is a temporary that is gone after this
    // statement.
    std::string payload(random_record(rng).to_json().view());
    // Applies one to three edits. Truncation can leave the payload empty, and the loop must then
    // stop, since a remainder by size zero is undefined.
    for (int k = 1 + static_cast<int>(rng() % 3); k > 0 && !payload.empty(); --k) {
      switch (rng() % 3) {
        case 0: payload[rng() % payload.size()] = static_cast<char>(rng()); break;
        case 1: payload.resize(rng() % payload.size()); break;
        // Inserts one of JSON's structural characters or a zero, which shifts nesting and string
        // boundaries more often than a random byte would.
        default: payload.insert(rng() % payload.size(), 1, "[]{}\",:0"[rng() % 8]); break;
      }
    }
    Memtable overlay;
    memtable::insert(overlay, MemKey::node(id_of(1)), 1, Bytes(payload));
    auto staged = memtable::staged_nodes(overlay.map(), names);
    if (staged) {
      ASSERT_EQ(staged->size(), 1u);
      EXPECT_TRUE((*staged)[0].version.live);
    }
  }
}

// Enough staged nodes that several threads read them: the same answer in
// key order, and of several bad payloads the one of the lowest key wins.
TEST(StagedNodesFuzz, RandomLargeOverlaysReadInSlices) {
  const std::vector<std::string> names = {"A", "B", "C", "D", "E"};
  std::mt19937_64 rng(47);
  for (int round = 0; round < 4; ++round) {
    Memtable overlay;
    const size_t rows = 20000 + rng() % 20000;
    std::vector<std::optional<std::vector<uint32_t>>> labels(rows);
    for (size_t i = 0; i < rows; ++i) {
      if (rng() % 9 == 0) {
        memtable::insert(overlay, MemKey::node(id_of(i)), i, std::nullopt);
        continue;
      }
      NodeWriteRecord r;
      // One label per record, so the first element of the returned labels is the whole answer.
      r.labels = {static_cast<uint32_t>(rng() % 5)};
      labels[i] = r.labels;
      memtable::insert(overlay, MemKey::node(id_of(i)), i, r.to_json());
    }
    auto staged = memtable::staged_nodes(overlay.map(), names);
    ASSERT_TRUE(staged.has_value());
    ASSERT_EQ(staged->size(), rows);
    for (size_t i = 0; i < rows; ++i) {
      // ASSERT ends the test at the first mismatch, where EXPECT could print a failure for each of
      // up to 39999 rows.
      ASSERT_EQ((*staged)[i].id, id_of(i));
      ASSERT_EQ((*staged)[i].version.live, labels[i].has_value());
      if (labels[i]) {
        ASSERT_EQ(*(*staged)[i].version.labels.begin(), names[(*labels[i])[0]]);
      }
    }
    // Falls in the third quarter of the rows, well below the last key. With 20000 rows it lies
    // between 10000 and 14999, while the other bad payload sits at 19999.
    const size_t first_bad = rows / 2 + rng() % (rows / 4);
    memtable::insert(overlay, MemKey::node(id_of(rows - 1)), rows, Bytes(std::string("{")));
    // The lower key is overwritten second, so a reader that reported errors in write order would
    // name the wrong one. Id 9 is past the five names, and the record itself is well-formed JSON.
    memtable::insert(overlay, MemKey::node(id_of(first_bad)), rows + 1,
                     NodeWriteRecord{{}, 0, {9}}.to_json());
    auto bad = memtable::staged_nodes(overlay.map(), names);
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().to_string().find("references unknown label id 9"), std::string::npos)
        << bad.error().to_string();
  }
}

}  // namespace
}  // namespace korvel
