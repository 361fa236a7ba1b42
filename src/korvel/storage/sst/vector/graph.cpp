/*
 * Turns the bytes of a vector graph object into a searchable VectorGraph and accounts for the
 * memory one holds. VectorGraph::decode picks a parser by the magic, runs validate over the
 * resulting body, moves its parts into the graph and derives the search vectors from them.
 * VectorGraph::open_in_place instead keeps the object's bytes in a shared InPlaceGraph and builds
 * the search vectors as views of them. When decode meets the in-place form it opens it that way,
 * copies the body out after the digest check and puts it through the same validate as the other
 * forms. The metric has to be read first in both paths, since later checks and the choice of
 * search vectors depend on it.
 */
#include "korvel/storage/sst/vector/graph.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "korvel/core/saturating.h"

namespace korvel {

namespace {

// A std::vector's header and the allocator's bookkeeping of its block.
constexpr uint64_t kListOverhead = sizeof(std::vector<float>) + 16;


StorageError invariant(std::string message) { return StorageError::invariant(std::move(message)); }

// The bytes are given as decimal numbers because an unknown magic may not be printable: "KORV"
// would read [75, 79, 82, 86].
std::string magic_text(std::span<const uint8_t> magic) {
  std::string out = "[";
  for (size_t i = 0; i < magic.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(magic[i]);
  }
  return out + "]";
}

// Step 1: the metric word.
Result<void, StorageError> read_metric(const std::string& word, VectorGraph& g) {
  if (word == kMetricCosine) {
    g.metric_kind = VectorMetric::Cosine;
  } else if (word == kMetricDot) {
    g.metric_kind = VectorMetric::Dot;
  } else if (word == kMetricDotMips) {
    // Both dot words search as Dot. The mips flag is what later makes make_search_vectors extend
    // the rows.
    g.metric_kind = VectorMetric::Dot;
    g.mips = true;
  } else if (word == kMetricEuclidean) {
    g.metric_kind = VectorMetric::Euclidean;
  } else {
    return unexpected(invariant("vector graph unknown metric: " + word));
  }
  return {};
}

Result<void, StorageError> check_f32_rows(const VectorStorage::F32& f, uint32_t dim) {
  for (size_t i = 0; i < f.vectors.size(); ++i) {
    const auto& row = f.vectors[i];
    const std::string at = "vector graph f32 vector " + std::to_string(i);
    if (row.size() != dim)
      return unexpected(invariant(at + " has dimension " + std::to_string(row.size()) +
                                  " (expected " + std::to_string(dim) + ")"));
    // Finite components do not ensure a finite norm: two components of 3e38 have a norm of about
    // 4.2e38, above the largest float of about 3.4e38.
    switch (check_f32_row(row)) {
      case F32RowFault::None: break;
      case F32RowFault::NonFiniteComponent:
        return unexpected(invariant(at + " has a non-finite component"));
      case F32RowFault::NonFiniteNorm:
        return unexpected(invariant(at + " has a non-finite norm"));
    }
  }
  return {};
}

Result<void, StorageError> check_int8_rows(const VectorStorage::Int8& q, uint32_t dim,
                                           VectorMetric metric, size_t n) {
  if (metric != VectorMetric::Cosine)
    return unexpected(invariant("vector graph int8 storage requires the cosine metric"));
  // n is the number of code rows, so this must hold before the loop indexes scales by the same
  // ordinal.
  if (q.scales.size() != n) return unexpected(invariant("vector graph int8 codes/scales mismatch"));
  for (size_t j = 0; j < n; ++j) {
    const auto& codes = q.codes[j];
    const float scale = q.scales[j];
    const std::string at = "vector graph int8 code " + std::to_string(j);
    if (codes.size() != dim)
      return unexpected(invariant(at + " has dimension " + std::to_string(codes.size()) +
                                  " (expected " + std::to_string(dim) + ")"));
    // -0.0 < 0 is false, so a negative zero scale passes.
    if (!std::isfinite(scale) || scale < 0.0f) return unexpected(invariant(at + " has an invalid scale"));
    // A zero scale stands for a zero vector, so codes (5, 0) at scale 0 are refused while (0, 0)
    // passes. Negative zero compares equal to zero and falls under the same rule.
    if (scale == 0.0f && std::any_of(codes.begin(), codes.end(), [](int8_t c) { return c != 0; }))
      return unexpected(invariant(at + " has non-zero components at zero scale"));
    if (!int8_row_norm_finite(codes, scale))
      return unexpected(invariant(at + " has a non-finite norm"));
  }
  return {};
}

// Steps 7 and 8 share one buffer of n u32: first the ordinals sorted by node
// id, then the per-neighbour markers.
Result<void, StorageError> check_ids_and_adjacency(const VectorGraphBody& body, size_t n) {
  // Sorting ordinals leaves the body in its own order and brings equal ids next to each other, so
  // comparing neighbours finds every duplicate. With no point or one point the comparison loop
  // does not run.
  std::vector<uint32_t> buffer(n);
  std::iota(buffer.begin(), buffer.end(), 0u);
  std::sort(buffer.begin(), buffer.end(),
            [&](uint32_t a, uint32_t b) { return body.node_ids[a] < body.node_ids[b]; });
  for (size_t i = 1; i < n; ++i)
    if (body.node_ids[buffer[i - 1]] == body.node_ids[buffer[i]])
      return unexpected(invariant("vector graph contains duplicate node ids"));

  // From here buffer[c] holds the last list that named c. No list has number n, so n means not
  // seen yet; it fits because validate has already limited n to UINT32_MAX.
  const auto none = static_cast<uint32_t>(n);
  std::fill(buffer.begin(), buffer.end(), none);
  for (size_t k = 0; k < n; ++k) {
    const auto& list = body.adjacency[k];
    const std::string at = "vector graph adjacency " + std::to_string(k);
    // The subtraction cannot wrap, as the loop body runs only when n is at least 1.
    if (list.size() > n - 1) return unexpected(invariant(at + " exceeds the corpus"));
    for (uint32_t c : list) {
      // The range test must come first, because c indexes the buffer two lines on.
      if (c >= n) return unexpected(invariant(at + " has an out-of-range neighbor"));
      if (c == k) return unexpected(invariant(at + " contains a self-loop"));
      // Markers need no reset between lists since each list has its own k. With n = 4 and list 2
      // holding 0, 3, 0, the first 0 sets buffer[0] to 2 and the second finds it there.
      if (buffer[c] == k) return unexpected(invariant(at + " contains a duplicate neighbor"));
      buffer[c] = static_cast<uint32_t>(k);
    }
  }
  return {};
}

Result<void, StorageError> check_postings(const FilterPostings& filters, size_t n) {
  // Rounded up, so 70 points need 2 words. A shorter bitmap is accepted, since words it leaves out
  // cannot name a point beyond the corpus.
  const size_t words = (n + 63) / 64;
  for (const auto& [property, values] : filters) {
    for (const auto& [key, posting] : values) {
      if (const auto* d = std::get_if<FilterPosting::Dense>(&posting.v)) {
        if (d->words.size() > words)
          return unexpected(invariant("vector graph dense filter posting exceeds corpus"));
        // Only a full-length bitmap can have stray bits, and only in its last word. For 70 points
        // that word may use bits 0 to 5, so shifting it right by 6 must leave 0. When n is a
        // multiple of 64 every bit is in use.
        if (d->words.size() == words && words > 0 && n % 64 != 0 &&
            (d->words.back() >> (n % 64)) != 0)
          return unexpected(invariant("vector graph dense filter posting has out-of-range bits"));
        continue;
      }
      const auto& ordinals = std::get<FilterPosting::Sparse>(posting.v).ordinals;
      // Testing the last ordinal alone is enough because the loop then proves the list ascending.
      // With n = 10, the list 2, 12, 5 passes this line but fails at 12 < 5.
      bool ok = ordinals.empty() || ordinals.back() < n;
      for (size_t i = 1; ok && i < ordinals.size(); ++i) ok = ordinals[i - 1] < ordinals[i];
      if (!ok) return unexpected(invariant("vector graph sparse filter posting is invalid"));
    }
  }
  return {};
}

// Every invariant of the format, in order; the first violation is the error.
Result<void, StorageError> validate(const VectorGraphBody& body, VectorGraph& g) {
  // Besides checking the word, this sets g.metric_kind, which the int8 check below needs.
  KORVEL_TRY(read_metric(body.metric, g));
  const size_t n = body.storage.row_count();
  // Later checks index node_ids and adjacency by any ordinal below n, so the three lengths must
  // agree before they run.
  if (n != body.node_ids.size() || n != body.adjacency.size())
    return unexpected(invariant("vector graph body length mismatch"));
  if (n > UINT32_MAX) return unexpected(invariant("vector graph exceeds the u32 ordinal space"));
  if (n > 0 && body.entry >= n) return unexpected(invariant("vector graph entry out of range"));
  // An empty graph has no point to enter at, and 0 is the one value accepted for it.
  if (n == 0 && body.entry != 0)
    return unexpected(invariant("empty vector graph has a non-zero entry point"));
  if (const auto* f = std::get_if<VectorStorage::F32>(&body.storage.v)) {
    KORVEL_TRY(check_f32_rows(*f, body.dim));
  } else {
    KORVEL_TRY(check_int8_rows(std::get<VectorStorage::Int8>(body.storage.v), body.dim,
                               g.metric_kind, n));
  }
  KORVEL_TRY(check_ids_and_adjacency(body, n));
  KORVEL_TRY(check_postings(body.filters, n));
  return {};
}

// Reads dim, storage, metric_kind and mips from g, so all four must be set before the call. Both
// Cosine and Dot graphs end up with the Cosine kind of rows; for Dot with mips these are the
// extended ones.
SearchVectors make_search_vectors(const VectorGraph& g) {
  if (const auto* f = std::get_if<VectorStorage::F32>(&g.storage.v)) {
    FloatRows rows = FloatRows::from_rows(g.dim, f->vectors);
    if (g.metric_kind == VectorMetric::Euclidean) return {SearchVectors::Euclidean{std::move(rows)}};
    // Extension has to precede fill_norms, so that the norms belong to the rows actually searched.
    if (g.mips) rows = vector_graph::extend_for_mips(rows);
    // Cosine searches take the rows' norms instead of summing them per query.
    rows.fill_norms();
    return {SearchVectors::Cosine{std::move(rows)}};
  }
  const auto& q = std::get<VectorStorage::Int8>(g.storage.v);
  Int8Rows rows;
  // Flattens the rows into one array in which row j starts at j * dim, which relies on validate
  // having found them all equally long. An empty graph gets 0, as there is no front row to ask.
  rows.dim = q.codes.empty() ? 0 : q.codes.front().size();
  rows.codes.reserve(rows.dim * q.codes.size());
  for (const auto& codes : q.codes) rows.codes.insert(rows.codes.end(), codes.begin(), codes.end());
  rows.scales = q.scales;
  return {SearchVectors::Int8{std::move(rows)}};
}

// The same bytes at an address aligned for the in-place reader (a map or a
// whole fetched object always is; a slice of one may not be).
Bytes aligned(Bytes bytes) {
  if (reinterpret_cast<uintptr_t>(bytes.data()) % 8 == 0) return bytes;
  return Bytes::copy_of(bytes.span());
}

// The body an in-place object stands for, once every group is checked.
Result<VectorGraphBody, StorageError> body_of(const InPlaceGraph& in_place) {
  // The digests are checked before anything is copied out. The returned body has no filters,
  // because open_in_place has already taken them from the layout.
  if (!in_place.check_all()) return unexpected(invariant("vector graph digest mismatch"));
  const InPlaceLayout& l = in_place.layout();
  const auto n = static_cast<uint32_t>(l.count);
  VectorGraphBody body;
  body.dim = l.dim;
  body.metric = l.metric;
  body.entry = l.entry;
  body.node_ids.reserve(n);
  body.adjacency.reserve(n);
  for (uint32_t o = 0; o < n; ++o) {
    body.node_ids.push_back(in_place.node_id(o));
    // Each point has a fixed row of l.slots numbers: its neighbour count, then the neighbours,
    // then unused slots. With 5 slots and a count of 2 the neighbours are row[1] and row[2]. The
    // offset is computed in 64 bits because slots times o can exceed 32.
    const uint32_t* row = l.lists + uint64_t{l.slots} * o;
    // Must come before the copy below, which would otherwise run past the row into the next one.
    if (row[0] > l.slots - 1) return unexpected(invariant("vector graph adjacency " + std::to_string(o) + " exceeds its row"));
    body.adjacency.emplace_back(row + 1, row + 1 + row[0]);
  }
  if (l.storage == InPlaceStorage::F32) {
    VectorStorage::F32 f;
    f.vectors.reserve(n);
    for (uint32_t o = 0; o < n; ++o) {
      const auto row = in_place.stored_row(o);
      f.vectors.emplace_back(row.begin(), row.end());
    }
    body.storage.v = std::move(f);
  } else {
    VectorStorage::Int8 q;
    q.codes.reserve(n);
    const auto* codes = reinterpret_cast<const int8_t*>(l.rows);
    for (uint32_t o = 0; o < n; ++o) q.codes.emplace_back(codes + uint64_t{l.dim} * o, codes + uint64_t{l.dim} * (o + 1));
    // For int8 storage aux holds one scale per point.
    q.scales.assign(l.aux, l.aux + n);
    body.storage.v = std::move(q);
  }
  return body;
}

SearchVectors in_place_search_vectors(const VectorGraph& g) {
  const InPlaceLayout& l = g.in_place->layout();
  if (l.storage == InPlaceStorage::Int8) {
    return {SearchVectors::Int8{Int8Rows::view(l.dim, l.count, reinterpret_cast<const int8_t*>(l.rows), l.aux)}};
  }
  // The view takes the rows at row_dim, not dim, and uses aux as it is. Unlike
  // make_search_vectors, nothing is extended or summed here.
  FloatRows rows = FloatRows::view(l.row_dim, l.count, reinterpret_cast<const float*>(l.rows), l.aux);
  if (g.metric_kind == VectorMetric::Euclidean) return {SearchVectors::Euclidean{std::move(rows)}};
  return {SearchVectors::Cosine{std::move(rows)}};
}

}  // namespace

Result<VectorGraph, StorageError> VectorGraph::open_in_place(Bytes bytes, bool mapped) {
  // Alignment is settled before the layout is read, since the layout's pointers refer to the bytes
  // it was read from.
  bytes = aligned(std::move(bytes));
  auto layout = read_in_place_layout(bytes.span());
  if (!layout) return unexpected(invariant(std::move(layout).error()));
  VectorGraph g;
  KORVEL_TRY(read_metric(layout->metric, g));
  // Metric and postings are checked here, but the rows and neighbour lists are not walked. The
  // graph's own node_ids, storage and adjacency are not filled, so readers of such a graph must go
  // through in_place.
  KORVEL_TRY(check_postings(layout->filters, static_cast<size_t>(layout->count)));
  g.dim = layout->dim;
  g.metric = layout->metric;
  g.entry = layout->entry;
  g.filters = std::move(layout->filters);
  // A moved-from map is valid but its content is unspecified, so it is cleared before the layout
  // is handed on.
  layout->filters.clear();
  g.in_place = std::make_shared<const InPlaceGraph>(std::move(bytes), std::move(*layout), mapped);
  // Must follow the assignment of in_place, whose layout supplies the pointers for the views.
  g.search_vectors = in_place_search_vectors(g);
  return g;
}

Result<VectorGraph, StorageError> VectorGraph::decode(std::span<const uint8_t> bytes) {
  // Taking the first 8 bytes of a shorter span would be undefined, so the length is tested before
  // the split.
  if (bytes.size() < kVectorGraphMagicSize)
    return unexpected(invariant("vector graph body too short for magic"));
  const auto magic = bytes.first(kVectorGraphMagicSize);
  const auto body_bytes = bytes.subspan(kVectorGraphMagicSize);
  const std::string_view magic_view(reinterpret_cast<const char*>(magic.data()), magic.size());
  VectorGraphBody body;
  if (magic_view == kLegacyVectorGraphMagic) {
    auto decoded = decode_legacy_vector_graph_body(body_bytes);
    if (!decoded)
      return unexpected(invariant("legacy vector graph decode failed: " + decoded.error().message));
    body = std::move(*decoded);
  } else if (magic_view == kInPlaceVectorGraphMagic) {
    // The in-place reader gets the whole object, magic included, and needs bytes it can own, hence
    // the copy. The opened graph lives only to the end of this branch; body_of copies its vectors
    // and lists out of it.
    VectorGraph opened = KORVEL_TRY(open_in_place(Bytes::copy_of(bytes), false));
    body = KORVEL_TRY(body_of(*opened.in_place));
    // The filters come from the opened graph because its layout no longer has them.
    body.filters = std::move(opened.filters);
  } else if (magic_view == kVectorGraphMagic) {
    auto decoded = decode_vector_graph_body(body_bytes);
    if (!decoded) return unexpected(invariant("vector graph decode failed: " + decoded.error().message));
    body = std::move(*decoded);
  } else {
    return unexpected(invariant("vector graph magic mismatch: " + magic_text(magic)));
  }

  VectorGraph g;
  // Also fills in g.metric_kind and g.mips, which are not set again below.
  KORVEL_TRY(validate(body, g));
  g.dim = body.dim;
  g.metric = std::move(body.metric);
  g.node_ids = std::move(body.node_ids);
  g.storage = std::move(body.storage);
  g.adjacency = std::move(body.adjacency);
  g.entry = body.entry;
  g.filters = std::move(body.filters);
  // Comes last because it reads the fields moved into g above. The stored vectors stay in
  // g.storage beside this search copy, so a decoded graph holds both.
  g.search_vectors = make_search_vectors(g);
  return g;
}

uint64_t VectorGraph::held_bytes() const {
  // Sums capacities instead of sizes wherever a vector is counted, since reserved but unused room
  // is held too.
  uint64_t total = sizeof(VectorGraph) + node_ids.capacity() * sizeof(NodeId);
  if (in_place) {
    // A map stays in the page cache; fetched bytes live in the process.
    total += in_place->held_bytes() + (in_place->mapped() ? 0 : in_place->bytes().size());
  }
  if (const auto* f = std::get_if<VectorStorage::F32>(&storage.v)) {
    total += f->vectors.capacity() * sizeof(std::vector<float>);
    for (const auto& row : f->vectors) total += kListOverhead + row.capacity() * sizeof(float);
  } else {
    const auto& q = std::get<VectorStorage::Int8>(storage.v);
    total += q.codes.capacity() * sizeof(std::vector<int8_t>) + q.scales.capacity() * sizeof(float);
    for (const auto& row : q.codes) total += kListOverhead + row.capacity();
  }
  std::visit([&](const auto& s) {
    using S = std::decay_t<decltype(s)>;
    if constexpr (std::is_same_v<S, SearchVectors::Int8>) {
      // Codes take one byte each, so their capacity needs no factor.
      total += s.rows.codes.capacity() + s.rows.scales.capacity() * sizeof(float);
    } else {
      total += (s.rows.values.capacity() + s.rows.norms.capacity()) * sizeof(float);
    }
  }, search_vectors.v);
  total += adjacency.capacity() * sizeof(std::vector<uint32_t>);
  for (const auto& list : adjacency) total += kListOverhead + list.capacity() * sizeof(uint32_t);
  for (const auto& [property, values] : filters) {
    total += kListOverhead + property.size();
    for (const auto& [value, posting] : values) {
      // Map nodes are estimated, not measured. Where a vector header is 24 bytes, kListOverhead is
      // 40, so the key "b:1" with room for 10 sparse ordinals counts 80 + 3 + 40 = 123 bytes.
      total += 2 * kListOverhead + value.size();
      if (const auto* sparse = std::get_if<FilterPosting::Sparse>(&posting.v)) {
        total += sparse->ordinals.capacity() * sizeof(uint32_t);
      } else {
        total += std::get<FilterPosting::Dense>(posting.v).words.capacity() * sizeof(uint64_t);
      }
    }
  }
  return total;
}

VectorGraphStats BuiltVectorGraph::stats() const {
  return VectorGraphStats{dim, metric, point_count, r, l_build, alpha, entry_medoid};
}

namespace vector_graph {

uint64_t estimate(uint32_t dim, uint64_t points, uint64_t r) {
  // The 8 bytes per dimension match two f32 copies of a row, and the two overheads match a row and
  // a neighbour list. With dim 100 and r 32 the variable part is 800 + 128 = 928 bytes a point.
  // Saturating sums keep huge inputs from wrapping to a small estimate.
  const uint64_t per_point = sat_add(sat_add(sizeof(NodeId) + 4 + 2 * kListOverhead, sat_mul(8, dim)),
                                     sat_mul(4, r));
  return sat_mul(per_point, points);
}

uint64_t charge(uint64_t key_len, uint64_t weight) {
  // The weight counts as at least 200, so small entries are not nearly free: a key of 10 bytes
  // with weight 50 is charged 210, with weight 1000 it is charged 1010.
  return sat_add(key_len, std::max<uint64_t>(weight, 200));
}

}  // namespace vector_graph
}  // namespace korvel
