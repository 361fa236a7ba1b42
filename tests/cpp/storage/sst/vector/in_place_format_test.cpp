/*
 * Checks the in-place object format, which can be searched straight from its bytes, against the
 * decoded form of the same body. Sample bodies are encoded both ways and compared after decoding
 * and again through beam search and scoring. Other tests damage single bytes or header fields to
 * show which check catches them: the opener judges the header and section table, while the digests
 * of point groups are checked only when a point is reached. Edits to the header have to be
 * resealed, or the digest check would hide the one under test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "korvel/ann/search.h"
#include "korvel/core/hash.h"
#include "korvel/storage/sst/vector/graph.h"
#include "korvel/storage/sst/vector/hits.h"
#include "korvel/storage/sst/vector/in_place_format.h"
#include "storage/sst/vector/graph_testing.h"

namespace korvel {
namespace {

using testing::object_of;
using testing::points_body;
using testing::span_of;

VectorGraphBody sample(std::string metric) {
  VectorGraphBody body = points_body(3);
  body.metric = std::move(metric);
  // Lists of unequal length, an entry other than 0 and a filter posting make sure that none of
  // these passes merely by matching a default.
  body.adjacency = {{1, 2}, {2}, {0}};
  body.entry = 2;
  body.filters["p"]["b:1"] = {FilterPosting::Sparse{{0, 2}}};
  return body;
}

VectorGraphBody sample_int8() {
  VectorGraphBody body = sample("cosine");
  // The last point has zero codes and a zero scale, which covers a row without any length.
  body.storage.v = VectorStorage::Int8{{{1, 0}, {2, -3}, {0, 0}}, {0.5f, 0.25f, 0}};
  return body;
}

template <class T>
void put(std::string& s, size_t at, T v) {
  // Copies in the host's byte order and works at any alignment. The caller must keep at +
  // sizeof(T) within the string.
  std::memcpy(s.data() + at, &v, sizeof(T));
}

// Rewrites the table digest so that a header edit is judged on its content.
std::string resealed(std::string s) {
  // The table starts at byte 40 with seven pairs of 8-byte offset and size, so it ends at 40 + 7 *
  // 16 = 152, where the digest is stored.
  uint64_t off[7], size[7];
  for (size_t k = 0; k < 7; ++k) {
    std::memcpy(&off[k], s.data() + 40 + 16 * k, 8);
    std::memcpy(&size[k], s.data() + 48 + 16 * k, 8);
  }
  Xxh3 h;
  h.update(span_of(s).first(152));
  // The digest spans the first 152 bytes and sections 0, 5 and 6. The other sections are left out,
  // so damage there doesn't stop the object from opening.
  for (size_t k : {0, 5, 6}) {
    if (off[k] + size[k] <= s.size()) h.update(span_of(s).subspan(off[k], size[k]));
  }
  put<uint64_t>(s, 152, h.digest());
  return s;
}

std::string open_error(const std::string& s) {
  auto g = VectorGraph::open_in_place(Bytes(s), false);
  if (g) return "opened";
  // Returns the bare message of an invariant error, without the prefix to_string() adds, so the
  // fault table can list short texts.
  const auto* inv = g.error().get_if<StorageError::Invariant>();
  return inv ? inv->message : g.error().to_string();
}

// Every body decodes from its in-place object to what its "KORVVG04" object
// decodes to, derived rows included.
TEST(InPlaceVectorGraph, DecodesAsTheStoredBody) {
  for (const VectorGraphBody& body :
       {sample("euclidean"), sample("cosine"), sample("dot"), sample("dot-mips"), sample_int8(), points_body(0)}) {
    SCOPED_TRACE(body.metric);
    const std::string object = *encode_in_place_vector_graph(body);
    ASSERT_TRUE(object.starts_with("KORVVG05"));
    auto got = VectorGraph::decode(span_of(object));
    auto want = VectorGraph::decode(span_of(object_of(body)));
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    ASSERT_TRUE(want.has_value());
    EXPECT_EQ((VectorGraphBody{got->dim, got->metric, got->node_ids, got->storage, got->adjacency, got->entry,
                               got->filters}),
              body);
    // Compares which kind of search rows was derived, not the rows themselves; the search test
    // covers their content.
    EXPECT_EQ(got->search_vectors.v.index(), want->search_vectors.v.index());
    EXPECT_EQ(got->mips, want->mips);
  }
}

// Searched in place, a graph gives the hits and scores its decoded form gives.
TEST(InPlaceVectorGraph, SearchesInPlaceAsDecoded) {
  for (const VectorGraphBody& body : {sample("euclidean"), sample("cosine"), sample("dot-mips"), sample_int8()}) {
    SCOPED_TRACE(body.metric);
    const std::string object = *encode_in_place_vector_graph(body);
    const VectorGraph in_place = *VectorGraph::open_in_place(Bytes(object), false);
    const VectorGraph decoded = *VectorGraph::decode(span_of(object_of(body)));
    ASSERT_TRUE(in_place.in_place);
    EXPECT_EQ(in_place.point_count(), 3u);
    EXPECT_EQ(in_place.filters, body.filters);
    std::vector<float> q = {0.5f, -2.0f};
    // With mips set the search rows have one more coordinate than the body's vectors. A zero there
    // adds nothing to a dot product.
    if (in_place.mips) q.push_back(0.0f);
    const InPlaceLayout& l = in_place.in_place->layout();
    // The in-place side walks the neighbour lists in the object's own bytes, the other side the
    // decoded adjacency. Start, limits and query are the same, so the results must match exactly.
    const auto a = search::beam_search(search::SlotGraph{l.lists, l.slots}, 3, in_place.entry, 3, 3, q,
                                       in_place.search_vectors, {});
    const auto b = search::beam_search(decoded.adjacency, 3, decoded.entry, 3, 3, q, decoded.search_vectors);
    ASSERT_EQ(a, b);
    const bool approximate = body.storage.v.index() == 1;
    for (const auto& r : a) {
      EXPECT_EQ(in_place.node_id(r.ordinal), decoded.node_ids[r.ordinal]);
      // Drops the extra coordinate again, because hits are scored against the two-dimensional
      // vectors.
      const std::span<const float> query(q.data(), 2);
      EXPECT_EQ(vector::hit_score(in_place, r.ordinal, r.distance, approximate, query),
                vector::hit_score(decoded, r.ordinal, r.distance, approximate, query));
    }
  }
}

// What the opener checks before any point is read, one fault per row.
TEST(InPlaceVectorGraph, HeaderFaults) {
  const std::string good = *encode_in_place_vector_graph(sample("euclidean"));
  ASSERT_EQ(open_error(good), "opened");
  auto edited = [&](size_t at, auto v) {
    std::string s = good;
    put(s, at, v);
    return resealed(s);
  };
  const struct {
    std::string object;
    std::string error;
  } cases[] = {
      {good.substr(0, 159), "in-place vector graph header truncated"},
      {good.substr(0, good.size() - 1), "in-place vector graph section 6 out of bounds"},
      {[&] { std::string s = good; s[9] ^= 1; return s; }(), "in-place vector graph header digest mismatch"},
      {edited(16, uint32_t{2}), "in-place vector graph storage 2 unknown"},
      {edited(12, uint32_t{3}), "in-place vector graph row width mismatch"},
      {edited(20, uint32_t{3}), "vector graph entry out of range"},
      {edited(24, uint64_t{4}), "in-place vector graph section 1 has the wrong size"},
      {edited(24, uint64_t{1} << 40), "vector graph exceeds the u32 ordinal space"},
      {edited(32, uint32_t{0}), "in-place vector graph has no list slots"},
      {edited(36, uint32_t{32}), "in-place vector graph group size out of range"},
      {edited(40 + 16, uint64_t{164}), "in-place vector graph section 1 out of bounds"},
      {edited(40 + 16 + 8, ~uint64_t{0}), "in-place vector graph section 1 out of bounds"},
  };
  for (const auto& c : cases) EXPECT_EQ(open_error(c.object), c.error);
}

// A point whose group digest fails marks the object damaged when a search
// first reaches it; points of other groups are not read for it.
TEST(InPlaceVectorGraph, GroupsAreCheckedWhenReached) {
  VectorGraphBody body = points_body(3000);
  for (uint32_t i = 0; i < 3000; ++i) body.adjacency[i] = {(i + 1) % 3000};
  std::string object = *encode_in_place_vector_graph(body);
  VectorGraph g = *VectorGraph::open_in_place(Bytes(object), false);
  const InPlaceLayout& l = g.in_place->layout();
  // At least three groups are needed so that the points checked first lie well apart from the
  // damaged last one.
  ASSERT_GT(l.groups(), 2u);
  const uint64_t last = (l.count - 1) >> l.group_shift;
  // Ordinal 5000 is beyond the 3000 points and must be passed over without marking the object
  // damaged.
  g.in_place->check(std::vector<uint32_t>{0, 1, 5000});
  EXPECT_FALSE(g.in_place->damaged());

  // Finds where the ids start within the object, so that the edit below hits the last point's
  // 16-byte id.
  const size_t id_at = static_cast<size_t>(l.ids - reinterpret_cast<const uint8_t*>(g.in_place->bytes().data()));
  object[id_at + 16 * (l.count - 1)] ^= 1;
  VectorGraph bad = *VectorGraph::open_in_place(Bytes(object), false);
  bad.in_place->check(std::vector<uint32_t>{0, 1});
  EXPECT_FALSE(bad.in_place->damaged());
  // Shifting back gives the first ordinal of the last group. Checking any point of a group
  // verifies the whole group, so the bad id is found through it.
  bad.in_place->check(std::vector<uint32_t>{static_cast<uint32_t>(last << l.group_shift)});
  EXPECT_TRUE(bad.in_place->damaged());
  // Decoding reads all points and so can't miss the damage.
  EXPECT_FALSE(VectorGraph::decode(span_of(object)).has_value());
}

// Bytes at an address not aligned for the rows are copied before use.
TEST(InPlaceVectorGraph, UnalignedBytesAreCopied) {
  const std::string object = *encode_in_place_vector_graph(sample("cosine"));
  const std::string shifted = "x" + object;
  // Slicing off the leading byte moves the object one byte from the start of its buffer, which
  // breaks the alignment.
  const Bytes view = Bytes(shifted).slice(1, object.size());
  auto g = VectorGraph::open_in_place(view, true);
  ASSERT_TRUE(g.has_value()) << g.error().to_string();
  EXPECT_NE(g->in_place->bytes().data(), view.data());
  EXPECT_EQ(g->node_id(2), points_body(3).node_ids[2]);
}

}  // namespace
}  // namespace korvel
