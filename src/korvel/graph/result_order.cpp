#include "korvel/graph/result_order.h"

#include <algorithm>
#include <cmath>

namespace korvel::algo {
namespace {

// -1, 0 or 1; NaN after every number, NaNs equal to each other.
int compare_float(double a, double b) {
  const bool a_nan = std::isnan(a);
  const bool b_nan = std::isnan(b);
  if (a_nan || b_nan) return static_cast<int>(a_nan) - static_cast<int>(b_nan);
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_u64(uint64_t a, uint64_t b) { return a < b ? -1 : (b < a ? 1 : 0); }

// Sorts by `key` (ascending or descending), then node id ascending. Ids
// are unique, so the order is total and the sort's stability is moot.
template <class Row, class Compare>
void sort_rows(std::vector<Row>& rows, Compare key_compare) {
  std::sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    const int c = key_compare(a, b);
    if (c != 0) return c < 0;
    return a.node_id < b.node_id;
  });
}

// Rows of (id, key) by key ascending, then id: a counting sort over the
// positions in id order when every key is below the node count (component
// and community numbers are), else a comparison sort. The loads without
// labels project nodes in id order, so the id order is usually free.
template <class Row>
std::vector<Row> rows_by_small_key(const GraphProjection& projection, std::span<const uint64_t> key) {
  const size_t n = projection.node_count();
  std::vector<Row> rows;
  rows.reserve(n);
  const bool small = std::all_of(key.begin(), key.begin() + n, [&](uint64_t k) { return k < n; });
  if (!small) {
    for (size_t p = 0; p < n; ++p) rows.push_back({projection.node(static_cast<Position>(p)), key[p]});
    sort_rows(rows, [](const Row& a, const Row& b) {
      const uint64_t x = a.*Row::kKey;
      const uint64_t y = b.*Row::kKey;
      return compare_u64(x, y);
    });
    return rows;
  }
  const std::span<const NodeId> nodes = projection.nodes();
  std::vector<Position> by_id(n);
  for (size_t p = 0; p < n; ++p) by_id[p] = static_cast<Position>(p);
  if (!std::is_sorted(nodes.begin(), nodes.end())) {
    std::sort(by_id.begin(), by_id.end(), [&](Position a, Position b) { return nodes[a] < nodes[b]; });
  }
  // start[k]: where key k's rows begin; filled in id order, so each key's
  // rows ascend by id.
  std::vector<size_t> start(n + 1, 0);
  for (size_t p = 0; p < n; ++p) ++start[key[p] + 1];
  for (size_t k = 0; k < n; ++k) start[k + 1] += start[k];
  rows.resize(n);
  for (Position p : by_id) rows[start[key[p]]++] = Row{nodes[p], key[p]};
  return rows;
}

}  // namespace

std::vector<ComponentRow> component_rows(const GraphProjection& projection,
                                         std::span<const uint64_t> component) {
  return rows_by_small_key<ComponentRow>(projection, component);
}

std::vector<CommunityRow> community_rows(const GraphProjection& projection,
                                         std::span<const uint64_t> community) {
  return rows_by_small_key<CommunityRow>(projection, community);
}

std::vector<ScoreRow> score_rows(const GraphProjection& projection, std::span<const double> score,
                                 double factor) {
  std::vector<ScoreRow> rows;
  rows.reserve(projection.node_count());
  for (size_t p = 0; p < projection.node_count(); ++p) {
    rows.push_back({projection.node(static_cast<Position>(p)), score[p] * factor});
  }
  sort_rows(rows, [](const ScoreRow& a, const ScoreRow& b) {
    const bool a_nan = std::isnan(a.score);
    const bool b_nan = std::isnan(b.score);
    if (a_nan || b_nan) return static_cast<int>(a_nan) - static_cast<int>(b_nan);
    return compare_float(b.score, a.score);
  });
  return rows;
}

std::vector<DegreeRow> degree_rows(const GraphProjection& projection,
                                   std::span<const uint64_t> in_degree,
                                   std::span<const uint64_t> out_degree) {
  std::vector<DegreeRow> rows;
  rows.reserve(projection.node_count());
  for (size_t p = 0; p < projection.node_count(); ++p) {
    rows.push_back({projection.node(static_cast<Position>(p)), in_degree[p], out_degree[p],
                    in_degree[p] + out_degree[p]});
  }
  sort_rows(rows,
            [](const DegreeRow& a, const DegreeRow& b) { return compare_u64(b.degree, a.degree); });
  return rows;
}

std::vector<TriangleRow> triangle_rows(const GraphProjection& projection,
                                       std::span<const uint64_t> triangles,
                                       std::span<const double> coefficient) {
  std::vector<TriangleRow> rows;
  rows.reserve(projection.node_count());
  for (size_t p = 0; p < projection.node_count(); ++p) {
    rows.push_back({projection.node(static_cast<Position>(p)), triangles[p], coefficient[p]});
  }
  sort_rows(rows, [](const TriangleRow& a, const TriangleRow& b) {
    return compare_u64(b.triangles, a.triangles);
  });
  return rows;
}

std::vector<DistanceRow> distance_rows(const GraphProjection& projection,
                                       std::span<const uint8_t> reached,
                                       std::span<const double> distance,
                                       std::span<const uint64_t> hops) {
  std::vector<DistanceRow> rows;
  for (size_t p = 0; p < projection.node_count(); ++p) {
    if (reached[p] == 0) continue;
    rows.push_back({projection.node(static_cast<Position>(p)), distance[p], hops[p]});
  }
  sort_rows(rows, [](const DistanceRow& a, const DistanceRow& b) {
    return compare_float(a.distance, b.distance);
  });
  return rows;
}

std::vector<EmbeddingRow> embedding_rows(const GraphProjection& projection,
                                         std::span<const float> embeddings, size_t dimension) {
  // FastRP gives no embeddings at all when the dimension is 0.
  if (dimension == 0) return {};
  std::vector<Position> order(projection.node_count());
  for (size_t p = 0; p < order.size(); ++p) order[p] = static_cast<Position>(p);
  std::sort(order.begin(), order.end(),
            [&](Position a, Position b) { return projection.node(a) < projection.node(b); });
  std::vector<EmbeddingRow> rows;
  rows.reserve(order.size());
  for (Position p : order) {
    const float* v = embeddings.data() + static_cast<size_t>(p) * dimension;
    rows.push_back({projection.node(p), std::vector<float>(v, v + dimension)});
  }
  return rows;
}

}  // namespace korvel::algo
