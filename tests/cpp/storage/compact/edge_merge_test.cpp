// The edge merge's output, byte for byte: fixed inputs merged into SSTs,
// edge-point indexes and bloom filters whose digests were taken from the
// writer that assembled every section in memory, so a change in how the
// output is produced cannot change a byte of it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <random>
#include <set>

#include "korvel/core/hash.h"
#include "korvel/storage/compact/edge_merge.h"
#include "korvel/storage/sst/edges/reader.h"
#include "storage/compact/edge_inputs.h"

namespace korvel::compact {
namespace {

// Both halves are packed most significant byte first, hi into bytes 0 to 7 and lo into bytes 8 to
// 15, so a bytewise comparison orders ids by hi and then by lo. For example id_of(1, 4000) sets
// byte 7 to 1, byte 14 to 0x0F and byte 15 to 0xA0, since 4000 is 0x0FA0.
NodeId id_of(uint64_t hi, uint64_t lo) {
  NodeId id;
  for (int i = 0; i < 8; ++i) {
    id.bytes[7 - i] = static_cast<uint8_t>(hi >> (8 * i));
    id.bytes[15 - i] = static_cast<uint8_t>(lo >> (8 * i));
  }
  return id;
}

// All that input() needs to build one SST; the same shape gives the same records each time.
// key_space must not be zero and must be at least keys, or the loop that draws the keys cannot
// end.
struct InputShape {
  uint64_t seed;
  uint64_t keys;        // distinct keys drawn from [0, key_space)
  uint64_t key_space;
  uint64_t wide_keys;   // keys with more partners than a split block holds
  bool compress;
  bool with_w;          // whether the declared "w" stream exists at all
};

// Every draw comes from one generator in a fixed order, so adding, removing or moving an rng()
// call shifts all later draws and changes the digests expected further down. Plain modulo is used
// on mt19937_64, whose sequence the C++ standard fixes; the standard distributions may differ
// between libraries.
Bytes input(const InputShape& s) {
  std::mt19937_64 rng(s.seed);
  edges::EdgeSstWriterConfig cfg;
  cfg.edge_type = "T";
  cfg.properties = {"w", "note"};
  cfg.compress_streams = s.compress;
  cfg.expected_keys = s.keys;
  edges::EdgeSstWriter w(cfg);
  std::set<NodeId> keys;
  // Repeated draws fall away in the set, so the loop runs until enough distinct keys exist. The
  // high half follows from the low one: k = 4000 gives id_of(3, 4000), as 4000 % 7 is 3, and no
  // input ever holds 4000 under another high half.
  while (keys.size() < s.keys) {
    const uint64_t k = rng() % s.key_space;
    keys.insert(id_of(k % 7, k));
  }
  uint64_t k_index = 0;
  // The set yields keys, and below it partners, in ascending order, so records reach the writer
  // sorted by key and then partner.
  for (const NodeId& k : keys) {
    // The wide keys are the first ones in key order, with 1100 to 1399 partners each; the others
    // get 1 to 6. k_index advances on every key, whichever branch is taken.
    const uint64_t degree = k_index++ < s.wide_keys ? 1100 + rng() % 300 : 1 + rng() % 6;
    std::set<NodeId> partners;
    while (partners.size() < degree) {
      // The partner space is always larger than the degree, so the loop can reach it: a degree of
      // 1 draws from 11 values, a degree of 1100 from 3308.
      const uint64_t p = rng() % (degree * 3 + 8);
      partners.insert(id_of(p % 3, p));
    }
    for (const NodeId& p : partners) {
      edges::EdgeSstRecord r;
      r.key_id = k;
      r.partner = p;
      r.lsn = 1 + rng() % 50;
      r.tombstone = rng() % 9 == 0;
      // The slots follow the order of cfg.properties: 0 is w, 1 is note. A slot left unset stands
      // for a missing value, and a tombstone leaves both unset and has no overflow.
      r.declared_values.resize(2);
      if (!r.tombstone) {
        // With with_w false the draw itself is skipped too, so two shapes that differ only in this
        // flag also differ in the records that follow.
        if (s.with_w && rng() % 4) r.declared_values[0] = std::to_string(rng() % 100000);
        if (rng() % 5 == 0) r.declared_values[1] = "\"note " + std::to_string(rng() % 40) + "\"";
        if (rng() % 3 == 0) r.overflow_json = "{\"x\":" + std::to_string(rng() % 1000) + "}";
      }
      auto pushed = w.push_key(std::move(r));
      // EXPECT is used because gtest's ASSERT macros return without a value and so cannot stand in
      // a function that returns one.
      EXPECT_TRUE(pushed) << pushed.error().to_string();
    }
  }
  auto built = std::move(w).finish();
  EXPECT_TRUE(built) << built.error().to_string();
  return Bytes(std::move(built->bytes));
}

// The order of the shapes is kept and matters, as a tie in LSN goes to the input listed first.
// Each call builds the inputs anew from their seeds, so separate merges in a test start from equal
// bytes.
std::vector<Bytes> inputs_of(const std::vector<InputShape>& shapes) {
  std::vector<Bytes> out;
  for (const InputShape& s : shapes) out.push_back(input(s));
  return out;
}

// A cut merge's outputs in the order it hands them on, and what it returned.
struct CutMerge {
  // Starts as an error, so a merge that never assigned it fails the callers' ASSERT_TRUE instead
  // of passing as zero outputs.
  Result<size_t, StorageError> count = unexpected(StorageError::invariant("not merged"));
  std::vector<edges::EdgeSstBuild> outputs;
};

// Runs merge_edges_into with a sink that accepts and keeps every output. A limit of 0 turns that
// cut off; index_cut bounds the edge-point charge and byte_cut the output's estimated bytes.
CutMerge cut_merge(const std::vector<InputShape>& shapes, const EdgeTypeDef& def, bool inverse, bool drop,
                   uint64_t index_cut, uint64_t byte_cut) {
  CutMerge m;
  m.count = merge_edges_into(inputs_of(shapes), "T", &def, inverse, drop, index_cut, byte_cut,
                             [&m](edges::EdgeSstBuild b) -> Result<void, StorageError> {
                               m.outputs.push_back(std::move(b));
                               return {};
                             });
  return m;
}

// Puts hashes, size and counts on one line, so a mismatch shows which part changed. A missing
// index or bloom filter prints as sixteen zeros, and a merge that left no edges gives "none".
std::string digest(const std::optional<edges::EdgeSstBuild>& b) {
  if (!b) return "none";
  // The longest possible line, with every count at 20 digits, is 163 characters and the
  // terminator, so nothing is cut off.
  char buf[256];
  const Bytes body(b->bytes);
  std::snprintf(buf, sizeof buf, "sst=%016llx/%zu ep=%016llx bloom=%016llx keys=%llu edges=%llu tomb=%llu",
                static_cast<unsigned long long>(xxh3_64(body.span())), body.size(),
                static_cast<unsigned long long>(b->edge_point_index ? xxh3_64(b->edge_point_index->span()) : 0),
                static_cast<unsigned long long>(b->bloom ? xxh3_64(b->bloom->to_bytes()) : 0),
                static_cast<unsigned long long>(b->key_count), static_cast<unsigned long long>(b->edge_count),
                static_cast<unsigned long long>(b->tombstone_count));
  return buf;
}

TEST(EdgeMergeOutput, BytesMatchTheInMemoryWriter) {
  struct Case {
    const char* name;
    std::vector<InputShape> inputs;
    bool inverse;
    bool drop;
    const char* expected;
  };
  // The counts show what each case covers. In the first, 60 + 50 + 40 input keys merge into 97
  // because the inputs overlap. In the third, a single input of 300 keys gives 295: the other five
  // had nothing but tombstones, which are dropped.
  const std::vector<Case> cases = {
      {"small forward, tombstones kept",
       {{1, 60, 120, 0, true, true}, {2, 50, 120, 0, false, true}, {3, 40, 120, 1, true, false}},
       false, false,
       "sst=d9b1fbba51701909/50359 ep=1f95de2d47dabdc0 bloom=0000000000000000 keys=97 edges=1803 tomb=199"},
      {"small inverse, tombstones dropped",
       {{4, 60, 100, 0, false, true}, {5, 70, 100, 0, true, true}},
       true, true,
       "sst=95bfeb2b6718b373/13349 ep=0000000000000000 bloom=0000000000000000 keys=83 edges=401 tomb=0"},
      {"one input, no declared w anywhere",
       {{6, 300, 1000, 2, true, false}},
       false, true,
       "sst=1f17aea3513f459b/79014 ep=8927ccde7dd82b9b bloom=0000000000000000 keys=295 edges=3102 tomb=0"},
      {"large: fence, bloom, wide keys, many batches",
       {{7, 30000, 90000, 3, true, true}, {8, 30000, 90000, 0, true, true},
        {9, 25000, 90000, 2, false, true}, {10, 20000, 90000, 0, true, false}},
       false, false,
       "sst=5ee48670779411cc/10062923 ep=6b2d64c50238705d bloom=3f50645fecb3a75d keys=67504 edges=349919 tomb=39022"},
      {"large inverse, dropped",
       {{11, 45000, 110000, 1, true, true}, {12, 45000, 110000, 0, true, true}},
       true, true,
       "sst=943a0747e4d4ab8c/8492003 ep=0000000000000000 bloom=62fece7f1a027608 keys=70390 edges=271959 tomb=0"},
  };
  EdgeTypeDef def{"T", "A", "B",
                  {PropertyDef{"w", DataType::of(DataType::Kind::Int64), true, false, false},
                   PropertyDef{"note", DataType::of(DataType::Kind::Utf8), true, false, false}}};
  for (const Case& c : cases) {
    // No cut applies here, so each case gives at most one output. The Result holds an optional,
    // and digest() takes that optional as it is.
    auto merged = merge_edges(inputs_of(c.inputs), "T", &def, c.inverse, c.drop);
    ASSERT_TRUE(merged) << c.name << ": " << merged.error().to_string();
    EXPECT_EQ(digest(*merged), c.expected) << c.name;
  }
}

// A forward merge cut by the edge-point limit: outputs in key order that
// split no key, hold together exactly the one-output merge's edges, and
// each keep their index unless one key alone passes the limit.
TEST(EdgeMergeOutput, CutOutputsKeepTheirIndexesAndTogetherEqualOneMerge) {
  EdgeTypeDef def{"T", "A", "B",
                  {PropertyDef{"w", DataType::of(DataType::Kind::Int64), true, false, false},
                   PropertyDef{"note", DataType::of(DataType::Kind::Utf8), true, false, false}}};
  const std::vector<InputShape> shapes = {
      {1, 60, 120, 1, true, true}, {2, 50, 120, 0, false, true}, {3, 40, 120, 1, true, false}};
  // Must be set before edge_point_cut_charge is called, because the value expected from it below,
  // 6340, is worked out from this limit.
  setenv("KORVEL_EDGE_POINT_MAX_SST_BYTES", "12000", 1);
  const uint64_t cut = edge_point_cut_charge(false);
  EXPECT_EQ(cut, 12000u - 1500u - 4160u);
  // Inverse outputs carry no edge-point index, so there is no charge to cut them by.
  EXPECT_EQ(edge_point_cut_charge(true), 0u);
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "tombstones dropped" : "tombstones kept");
    auto whole = merge_edges(inputs_of(shapes), "T", &def, false, drop);
    // Two things are checked: that the merge succeeded and that it left an output. The error is
    // read only when there is one.
    ASSERT_TRUE(whole && *whole) << (whole ? "" : whole.error().to_string());
    const std::vector<edges::EdgeSstRow> want = edges::EdgeSst::open((*whole)->bytes).value().partners().value();
    auto [count, outputs] = cut_merge(shapes, def, false, drop, cut, 0);
    ASSERT_TRUE(count) << count.error().to_string();
    ASSERT_EQ(*count, outputs.size());
    // At least three outputs are needed for the boundary checks to mean something, and the
    // subtraction from outputs.size() below cannot wrap around.
    ASSERT_GE(outputs.size(), 3u);
    std::vector<edges::EdgeSstRow> got;
    size_t indexed = 0;
    for (size_t i = 0; i < outputs.size(); ++i) {
      const edges::EdgeSstBuild& b = outputs[i];
      auto rows = edges::EdgeSst::open(b.bytes).value().partners().value();
      got.insert(got.end(), rows.begin(), rows.end());
      // Strictly less, so this one check covers both the order of the outputs and that no key is
      // spread over two of them.
      if (i > 0) EXPECT_LT(outputs[i - 1].max_key, b.min_key) << "output " << i;
      EXPECT_TRUE(b.edge_point_index || b.key_count == 1) << "output " << i;
      if (b.edge_point_index) {
        ++indexed;
        EXPECT_LE(b.edge_point_index->size(), 12000u) << "output " << i;
      }
    }
    EXPECT_EQ(got, want);
    // The wide keys (over a thousand edges) cannot keep an index; the rest do.
    EXPECT_GE(indexed, outputs.size() - 2);
  }
  // Other tests in this process call edge_point_cut_charge too and must not see the small limit.
  unsetenv("KORVEL_EDGE_POINT_MAX_SST_BYTES");
}

// An inverse merge cut by bytes: outputs in key order that split no key,
// each within the byte cut unless one key alone passes it, and together
// exactly the one-output merge's edges.
TEST(EdgeMergeOutput, InverseOutputsAreCutByBytes) {
  EdgeTypeDef def{"T", "A", "B", {PropertyDef{"w", DataType::of(DataType::Kind::Int64), true, false, false}}};
  const std::vector<InputShape> shapes = {
      {1, 60, 120, 1, true, true}, {2, 50, 120, 0, false, true}, {3, 40, 120, 1, true, false}};
  EXPECT_EQ(edge_output_cut_bytes(true), kInverseOutputMaxBytes);
  EXPECT_EQ(edge_output_cut_bytes(false), 0u);
  // Far below kInverseOutputMaxBytes would be the only way for inputs this small to be cut, so the
  // limit is passed in directly.
  const uint64_t cut = 3000;
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "tombstones dropped" : "tombstones kept");
    auto whole = merge_edges(inputs_of(shapes), "T", &def, true, drop);
    ASSERT_TRUE(whole && *whole) << (whole ? "" : whole.error().to_string());
    const std::vector<edges::EdgeSstRow> want = edges::EdgeSst::open((*whole)->bytes).value().partners().value();
    auto [count, outputs] = cut_merge(shapes, def, true, drop, 0, cut);
    ASSERT_TRUE(count) << count.error().to_string();
    ASSERT_EQ(*count, outputs.size());
    ASSERT_GE(outputs.size(), 3u);
    std::vector<edges::EdgeSstRow> got;
    for (size_t i = 0; i < outputs.size(); ++i) {
      const edges::EdgeSstBuild& b = outputs[i];
      EXPECT_FALSE(b.edge_point_index) << "output " << i;
      auto rows = edges::EdgeSst::open(b.bytes).value().partners().value();
      if (i > 0) EXPECT_LT(outputs[i - 1].max_key, b.min_key) << "output " << i;
      // Partners and LSNs alone take 24 bytes an edge.
      EXPECT_TRUE(b.key_count == 1 || 24 * rows.size() <= cut) << "output " << i;
      got.insert(got.end(), rows.begin(), rows.end());
    }
    EXPECT_EQ(got, want);
  }
}

// Every edge of an output with its cells, in stored order, as text.
std::vector<std::string> records_of(const edges::EdgeSstBuild& b, const std::vector<std::string>& declared) {
  std::vector<std::string> out;
  // The cursor returns declared values in the order of the names given here, so texts can be
  // compared only if both sides used the same list.
  auto c = EdgeMergeCursor::open(Bytes(b.bytes), declared);
  EXPECT_TRUE(c) << c.error().to_string();
  // A failed EXPECT does not leave the function, so the return here and the break below keep an
  // error from being read as a value.
  if (!c) return out;
  while (c->has_edge()) {
    auto r = c->pop(true);
    EXPECT_TRUE(r) << r.error().to_string();
    if (!r) break;
    // Every field goes into the text, with "-" for a missing value. A tombstone from input() with
    // LSN 12 and two declared names ends in "@12 dead [-] - -".
    std::string line = r->key_id.to_string() + ">" + r->partner.to_string() + "@" + std::to_string(r->lsn) +
                       (r->tombstone ? " dead" : "") + " [" + r->overflow_json.value_or("-") + "]";
    for (const auto& v : r->declared_values) line += " " + v.value_or("-");
    out.push_back(std::move(line));
  }
  return out;
}

// A merge cut into key ranges, the ranges merged side by side: each
// range's outputs hold only its keys, and the ranges' outputs in range
// order hold exactly one merge's edges with their cells, for split keys
// taken from the inputs and for keys no input holds, before the first key
// and after the last.
TEST(EdgeMergeOutput, MergesOfKeyRangesTogetherEqualOneMerge) {
  EdgeTypeDef def{"T", "A", "B",
                  {PropertyDef{"w", DataType::of(DataType::Kind::Int64), true, false, false},
                   PropertyDef{"note", DataType::of(DataType::Kind::Utf8), true, false, false}}};
  const std::vector<std::string> declared = {"w", "note"};
  const std::vector<InputShape> shapes = {{7, 3000, 9000, 3, true, true}, {8, 3000, 9000, 0, true, true},
                                          {9, 2500, 9000, 2, false, true}, {10, 2000, 9000, 0, true, false}};
  const std::vector<Bytes> inputs = inputs_of(shapes);
  for (bool inverse : {false, true}) {
    for (bool drop : {false, true}) {
      SCOPED_TRACE(std::string(inverse ? "inverse" : "forward") + (drop ? ", dropped" : ", kept"));
      auto whole = merge_edges(inputs, "T", &def, inverse, drop);
      ASSERT_TRUE(whole && *whole) << (whole ? "" : whole.error().to_string());
      const std::vector<std::string> want = records_of(**whole, declared);
      std::vector<std::vector<NodeId>> split_sets;
      // Cutting into n ranges takes n - 1 split keys, hence one key for 2 ranges and six for 7.
      for (size_t ranges : {2, 3, 7}) split_sets.push_back(edge_merge_split_keys(inputs, ranges).value());
      EXPECT_EQ(split_sets[0].size(), 1u);
      EXPECT_EQ(split_sets[2].size(), 6u);
      // No key sorts before id_of(0, 0), so the first range is empty and must give no output.
      // Inputs hold 4000 only with high half 3, so id_of(1, 4000) is absent. The low halves stay
      // below 9000, so the last range is empty as well.
      split_sets.push_back({id_of(0, 0), id_of(1, 4000), id_of(6, 1u << 30)});  // first, absent, last
      for (const std::vector<NodeId>& splits : split_sets) {
        // Both vectors get their full size before a thread starts, and each thread writes only to
        // slot r, so no element moves and no lock is needed.
        std::vector<std::vector<edges::EdgeSstBuild>> outputs(splits.size() + 1);
        std::vector<Result<uint64_t, StorageError>> counts(outputs.size(), uint64_t{0});
        std::vector<std::thread> threads;
        for (size_t r = 0; r < outputs.size(); ++r) {
          // r is captured by value because the loop goes on changing it; the rest is captured by
          // reference and outlives the threads, which are joined below.
          threads.emplace_back([&, r] {
            EdgeKeyRange range;
            // Ranges include from and exclude until, so a split key belongs to the range it opens.
            // With three splits, range 1 runs from splits[0] up to but not including splits[1],
            // range 0 has no lower bound and range 3 no upper one.
            if (r > 0) range.from = splits[r - 1];
            if (r < splits.size()) range.until = splits[r];
            counts[r] = merge_edges_into(inputs, "T", &def, inverse, drop, edge_point_cut_charge(inverse),
                                         inverse ? 20000 : 0,
                                         [&outputs, r](edges::EdgeSstBuild b) -> Result<void, StorageError> {
                                           outputs[r].push_back(std::move(b));
                                           return {};
                                         },
                                         {}, {}, range);
          });
        }
        // All threads are joined before any result is read or asserted. An ASSERT that returned
        // earlier would destroy running threads, which ends the process.
        for (std::thread& t : threads) t.join();
        std::vector<std::string> got;
        for (size_t r = 0; r < outputs.size(); ++r) {
          ASSERT_TRUE(counts[r]) << counts[r].error().to_string();
          EXPECT_EQ(*counts[r], outputs[r].size());
          for (const edges::EdgeSstBuild& b : outputs[r]) {
            if (r > 0) EXPECT_GE(b.min_key, splits[r - 1]);
            if (r < splits.size()) EXPECT_LT(b.max_key, splits[r]);
            const std::vector<std::string> rows = records_of(b, declared);
            got.insert(got.end(), rows.begin(), rows.end());
          }
        }
        // Records are compared and not SST bytes, because the ranges end their outputs at other
        // keys than the single merge does.
        EXPECT_EQ(got, want);
      }
    }
  }
}

// Outputs are written beside the merge: a sink that fails ends the merge
// with its own error, and no output after the failing one reaches it.
TEST(EdgeMergeOutput, AFailingSinkEndsTheMergeWithItsError) {
  EdgeTypeDef def{"T", "A", "B", {PropertyDef{"w", DataType::of(DataType::Kind::Int64), true, false, false}}};
  const std::vector<InputShape> shapes = {
      {1, 60, 120, 1, true, true}, {2, 50, 120, 0, false, true}, {3, 40, 120, 1, true, false}};
  struct Case {
    bool inverse;
    uint64_t cut_bytes;
    // In {true, 3000, 2} the first output is accepted and the second refused, so the sink must
    // have been called exactly twice. The cases without a cut have a single output, so only the
    // first call can fail.
    size_t fail_at;  // the sink call that fails, from 1
  } cases[] = {{true, 3000, 1}, {true, 3000, 2}, {true, 3000, 3}, {false, 0, 1}, {true, 0, 1}};
  for (const Case& c : cases) {
    size_t calls = 0;
    auto count = merge_edges_into(inputs_of(shapes), "T", &def, c.inverse, false, 0, c.cut_bytes,
                                  [&](edges::EdgeSstBuild) -> Result<void, StorageError> {
                                    if (++calls == c.fail_at) return unexpected(StorageError::invariant("sink refused"));
                                    return {};
                                  });
    ASSERT_FALSE(count) << c.fail_at;
    // The whole text is compared, so the sink's error must come through with nothing wrapped
    // around it.
    EXPECT_EQ(count.error().to_string(), "invariant violation: sink refused");
    EXPECT_EQ(calls, c.fail_at);
  }
}

// An output is finished and handed on while the next is written: the sink
// still gets the outputs one at a time, in key order, each whole, and the
// same outputs as when it answers at once, however slowly it answers.
TEST(EdgeMergeOutput, ASlowSinkGetsTheOutputsOneAtATimeInOrder) {
  EdgeTypeDef def{"T", "A", "B", {PropertyDef{"w", DataType::of(DataType::Kind::Int64), true, false, false}}};
  const std::vector<InputShape> shapes = {
      {1, 60, 120, 1, true, true}, {2, 50, 120, 0, false, true}, {3, 40, 120, 1, true, false}};
  // The reference comes from a sink that answers at once, under the same limits as the slow runs.
  auto [want_count, want] = cut_merge(shapes, def, true, false, 0, 3000);
  ASSERT_TRUE(want_count) << want_count.error().to_string();
  ASSERT_GE(want.size(), 3u);
  for (int slow_ms : {0, 1, 20}) {
    SCOPED_TRACE(slow_ms);
    std::atomic<int> inside{0};
    int most_inside = 0;
    std::vector<std::string> got;
    auto count = merge_edges_into(inputs_of(shapes), "T", &def, true, false, 0, 3000,
                                  [&](edges::EdgeSstBuild b) -> Result<void, StorageError> {
                                    // Counts the calls now inside the sink. If a second call came
                                    // in while the first still slept, ++inside would give 2 and
                                    // the check for 1 below would fail.
                                    most_inside = std::max(most_inside, ++inside);
                                    std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
                                    // The bytes are copied out because b is gone once the sink
                                    // returns.
                                    got.emplace_back(reinterpret_cast<const char*>(b.bytes.data()), b.bytes.size());
                                    --inside;
                                    return {};
                                  });
    ASSERT_TRUE(count) << count.error().to_string();
    EXPECT_EQ(*count, want.size());
    EXPECT_EQ(most_inside, 1);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i], std::string(reinterpret_cast<const char*>(want[i].bytes.data()), want[i].bytes.size()))
          << "output " << i;
    }
  }
}

TEST(EdgeMergeOutput, DamagedStreamsAreRefusedByName) {
  std::mt19937_64 rng(5);
  std::string good;
  // An input with both a "w" and an overflow stream.
  auto has = [&](const char* name) { return edges::EdgeSst::open(Bytes(good)).value().section(0x0100, name).has_value(); };
  while (good.empty() || !has("w") || !has("__overflow_json")) good = edge_inputs::random_input(rng, 300, 200);
  // recut_streams keeps this edge count in the tail while it changes a stream's rows, and that
  // mismatch is what the merge has to notice.
  const uint64_t n = edges::EdgeSst::open(Bytes(good)).value().edge_count();
  struct Case {
    edge_inputs::Damage damage;
    std::string message;
  };
  // With 500 edges, the first case leaves 499 rows in w and expects "row count 499 != edge_count
  // 500". The last one keeps every row and changes only the codec byte. Messages are matched as
  // substrings, so the third can stop before the number.
  const std::vector<Case> cases = {
      {{"w", -1, {}}, "property stream w row count " + std::to_string(n - 1) + " != edge_count " + std::to_string(n)},
      {{"w", 1, {}}, "property stream w carries more than edge_count " + std::to_string(n) + " rows"},
      {{"__overflow_json", 2, {}}, "property stream __overflow_json carries more than edge_count"},
      {{"w", 0, uint8_t{2}}, "unknown codec 2 for property stream w"},
  };
  EdgeTypeDef def{"T", "A", "B", {PropertyDef{"w", DataType::of(DataType::Kind::Int64), true, false, false}}};
  for (const Case& c : cases) {
    const std::string bad = edge_inputs::recut_streams(good, rng, c.damage);
    // The damaged input holds the same edges and LSNs as the good one, so every version ties and
    // the input listed first wins. Listed second, the damaged one wins no edge, and the merge must
    // still refuse it.
    for (bool first : {true, false}) {
      std::vector<Bytes> inputs{Bytes(good)};
      inputs.insert(first ? inputs.begin() : inputs.end(), Bytes(bad));
      auto merged = merge_edges(std::move(inputs), "T", &def, false, false);
      ASSERT_FALSE(merged) << c.message;
      EXPECT_NE(merged.error().to_string().find(c.message), std::string::npos) << merged.error().to_string();
    }
  }
}

}  // namespace
}  // namespace korvel::compact
