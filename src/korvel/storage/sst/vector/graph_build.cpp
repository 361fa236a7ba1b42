// VectorGraph::build: vectors of one index -> a "KORVVG05" object.
#include <algorithm>
#include <cmath>
#include <limits>

#include "korvel/ann/build.h"
#include "korvel/ann/rng.h"
#include "korvel/core/hash.h"
#include "korvel/core/quantize.h"
#include "korvel/storage/sst/vector/graph.h"
#include "korvel/storage/sst/vector/in_place_format.h"

namespace korvel {

namespace {

// The decoder refuses n >= 2^32, so at most 2^32 - 1 points are kept.
constexpr uint64_t kMaxPoints = UINT32_MAX;
// Kept ordinals stop at 2^32 - 2, because the count is capped at kMaxPoints, so this marker can't
// collide with a real ordinal.
constexpr uint32_t kDropped = UINT32_MAX;

StorageError invariant(std::string message) { return StorageError::invariant(std::move(message)); }

// Negative zero compares equal to 0.0f and so counts as zero here. An empty vector also gives
// true.
bool all_zero(const std::vector<float>& v) {
  // NaN == 0 is false, so a NaN counts as non-zero.
  return std::all_of(v.begin(), v.end(), [](float x) { return x == 0.0f; });
}

// The rows of one posting, ascending, from either form.
std::vector<uint64_t> posting_rows(const FilterPosting& p) {
  std::vector<uint64_t> rows;
  if (const auto* s = std::get_if<FilterPosting::Sparse>(&p.v)) {
    rows.assign(s->ordinals.begin(), s->ordinals.end());
    return rows;
  }
  const auto& words = std::get<FilterPosting::Dense>(p.v).words;
  // Each pass takes the lowest set bit and then clears it with bits & (bits - 1), so the rows come
  // out ascending. Word 1 holding 0b101 gives rows 64 and 66.
  for (size_t w = 0; w < words.size(); ++w)
    for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1)
      rows.push_back(64 * static_cast<uint64_t>(w) + static_cast<uint64_t>(std::countr_zero(bits)));
  return rows;
}

// Rows -> ordinals (dropped and out-of-range rows left out), stored dense
// when that is smaller than the list.
FilterPosting convert_posting(const FilterPosting& in, const std::vector<uint32_t>& row_map) {
  std::vector<uint32_t> ordinals;
  for (uint64_t row : posting_rows(in)) {
    if (row >= row_map.size() || row_map[row] == kDropped) continue;
    ordinals.push_back(row_map[row]);
  }
  // Rows arrive ascending from a well-formed input; an unsorted one must
  // still give a posting that decodes.
  if (!std::is_sorted(ordinals.begin(), ordinals.end())) std::sort(ordinals.begin(), ordinals.end());
  // Both output forms rely on unique ascending ordinals: the comparison below counts them, and
  // back() must be the largest.
  ordinals.erase(std::unique(ordinals.begin(), ordinals.end()), ordinals.end());
  // back() needs a non-empty list, so a posting whose rows were all dropped leaves here as an
  // empty sparse one.
  if (ordinals.empty()) return {FilterPosting::Sparse{}};
  const size_t words = ordinals.back() / 64 + 1;
  // Dense is chosen only when the ordinals outnumber the 64-bit words needed to reach the largest
  // one. {0, 1, 64} needs 2 words for 3 ordinals and becomes dense; {5, 200} needs 4 words for 2
  // and stays sparse.
  if (ordinals.size() <= words) return {FilterPosting::Sparse{std::move(ordinals)}};
  FilterPosting::Dense dense;
  dense.words.assign(words, 0);
  for (uint32_t o : ordinals) dense.words[o / 64] |= uint64_t{1} << (o % 64);
  return {std::move(dense)};
}

// The body's metric word differs from the manifest's for Dot: "dot-mips" tells the reader that its
// rows are searched in extended form.
const char* metric_word(VectorMetric m) {
  switch (m) {
    case VectorMetric::Cosine: return "cosine";
    case VectorMetric::Dot: return "dot-mips";
    case VectorMetric::Euclidean: return "euclidean";
  }
  return "cosine";
}

}  // namespace

Result<std::optional<BuiltVectorGraph>, StorageError> VectorGraph::build(
    VectorIndexDescriptor descriptor, std::vector<VectorEntry> entries, FilterPostings postings) {
  if (entries.size() < 2) return std::nullopt;
  const std::string& name = descriptor.name;

  // Number the usable rows as points.
  std::vector<uint32_t> row_map(entries.size(), kDropped);
  std::vector<NodeId> ids;
  std::vector<std::vector<float>> vectors;
  for (size_t row = 0; row < entries.size(); ++row) {
    VectorEntry& e = entries[row];
    // A wrong dimension fails the whole build, unlike the unusable vectors below, which are only
    // skipped.
    if (e.vector.size() != descriptor.dim)
      return unexpected(invariant("vector index `" + name + "`: embedding dim " +
                                  std::to_string(e.vector.size()) + " != declared " +
                                  std::to_string(descriptor.dim)));
    // A zero vector has no direction to compare by cosine. The other metrics keep it as an
    // ordinary point.
    if (descriptor.metric == VectorMetric::Cosine && all_zero(e.vector)) continue;
    // A non-finite component or f32 norm would make the whole object
    // undecodable; such a vector is dropped like a cosine zero vector.
    if (check_f32_row(e.vector) != F32RowFault::None) continue;
    if (ids.size() == kMaxPoints)
      return unexpected(invariant("vector index `" + name + "` exceeds the u32 ordinal space"));
    // The ordinal is the count of points kept so far. If row 1 of three is dropped, the map is {0,
    // kDropped, 1}, and a posting of rows {1, 2} becomes ordinals {1}.
    row_map[row] = static_cast<uint32_t>(ids.size());
    ids.push_back(e.id);
    vectors.push_back(std::move(e.vector));
  }
  entries.clear();
  // Dropping rows can leave fewer than two points even when enough entries came in, so the count
  // is tested again.
  if (ids.size() < 2) return std::nullopt;

  FilterPostings filters;
  for (auto& [property, values] : postings) {
    auto& out = filters[property];
    // A value whose rows were all dropped keeps its key, with an empty posting.
    for (auto& [key, posting] : values) out.emplace(key, convert_posting(posting, row_map));
  }
  postings.clear();

  // The int8 branch below builds over a cosine space whatever the metric, so other metrics must
  // stop here. An index with too few usable points has already returned nothing, even with this
  // combination.
  if (descriptor.quantization == VectorQuantization::Int8 && descriptor.metric != VectorMetric::Cosine)
    return unexpected(invariant("vector index `" + name + "`: int8 quantization requires metric cosine (got " +
                                vector_metric_name(descriptor.metric) + ")"));

  ChaCha8Rng rng = ChaCha8Rng::seed_from_u64(xxh3_64(name));
  const build::BuildParams params{descriptor.r, descriptor.l_build, descriptor.alpha,
                                  build::InitialGraph::Auto};
  const size_t n = ids.size();
  const size_t dim = descriptor.dim;
  VectorStorage storage;
  build::BuiltGraph graph;
  if (descriptor.quantization == VectorQuantization::Int8) {
    // The codes are held twice: `stored` keeps one list per row for the object, while `rows` lays
    // them end to end for the build to walk.
    VectorStorage::Int8 stored;
    Int8Rows rows;
    rows.dim = dim;
    rows.codes.reserve(n * dim);
    rows.scales.reserve(n);
    for (const auto& v : vectors) {
      VecI8 q = quantize_int8(v);
      // A scale that underflowed to 0 would stand beside non-zero codes,
      // which no reader accepts; the row is a zero vector at that scale.
      if (q.scale == 0.0f) std::fill(q.codes.begin(), q.codes.end(), int8_t{0});
      // This copy must come before the move into `stored`, which empties q.codes.
      rows.codes.insert(rows.codes.end(), q.codes.begin(), q.codes.end());
      rows.scales.push_back(q.scale);
      stored.codes.push_back(std::move(q.codes));
      stored.scales.push_back(q.scale);
    }
    vectors.clear();
    storage.v = std::move(stored);
    graph = build::build_graph(build::Int8CosineSpace{&rows}, n, params, rng);
  } else {
    // The aligned copy must be taken before `vectors` is moved into storage. The build walks the
    // copy, and `rows` refers into `aligned`, which therefore has to outlive the build.
    AlignedFloatRows aligned = aligned_rows(dim, vectors);
    FloatRows& rows = aligned.table;
    storage.v = VectorStorage::F32{std::move(vectors)};
    switch (descriptor.metric) {
      case VectorMetric::Cosine:
        // The norms are filled before the cosine space is handed to the build; the Euclidean case
        // does without them.
        rows.fill_norms();
        graph = build::build_graph(build::CosineSpace{&rows}, n, params, rng);
        break;
      case VectorMetric::Dot: {
        // Inner product is turned into a cosine search by adding a component to each row. Only the
        // build sees the extended rows; storage keeps the original `dim` components.
        FloatRows extended = vector_graph::extend_for_mips(rows);
        extended.fill_norms();
        graph = build::build_graph(build::CosineSpace{&extended}, n, params, rng);
        break;
      }
      case VectorMetric::Euclidean:
        graph = build::build_graph(build::EuclideanSpace{&rows}, n, params, rng);
        break;
    }
  }

  BuiltVectorGraph out;
  // The id range covers kept points only, and must be read before `ids` is moved into the body. At
  // least two ids remain here, so dereferencing the result is valid.
  out.min_node_id = *std::min_element(ids.begin(), ids.end());
  out.max_node_id = *std::max_element(ids.begin(), ids.end());
  out.metric = vector_metric_name(descriptor.metric);
  out.point_count = n;
  out.r = descriptor.r;
  out.l_build = descriptor.l_build;
  out.dim = descriptor.dim;
  out.alpha = descriptor.alpha;
  out.entry_medoid = graph.entry;

  VectorGraphBody body;
  body.dim = descriptor.dim;
  body.metric = metric_word(descriptor.metric);
  body.node_ids = std::move(ids);
  body.storage = std::move(storage);
  body.adjacency = std::move(graph.adjacency);
  body.entry = graph.entry;
  body.filters = std::move(filters);
  auto encoded = encode_in_place_vector_graph(body);
  if (!encoded) return unexpected(invariant("vector graph encode failed: " + encoded.error()));
  out.bytes = Bytes(std::move(*encoded));
  return out;
}

}  // namespace korvel
