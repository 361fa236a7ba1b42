/*
 * Scores one stored row against a query, with a separate branch for each metric. Cosine runs in a
 * single pass when both lengths match, and otherwise goes through the same dot helper that serves
 * the inner product.
 */
#include "korvel/ann/exact_score.h"

#include <algorithm>
#include <cmath>

namespace korvel::vector {

namespace {

double dot(std::span<const float> a, std::span<const float> b) {
  const size_t m = std::min(a.size(), b.size());
  // Adding -0.0 leaves every value unchanged, while a start of +0.0 would turn a sum of only
  // negative zeros positive.
  double s = -0.0;
  for (size_t i = 0; i < m; ++i) s += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return s;
}

double squares(std::span<const float> a) {
  double s = -0.0;
  for (float x : a) s += static_cast<double>(x) * static_cast<double>(x);
  return s;
}

}  // namespace

double exact_score(VectorMetric metric, std::span<const float> row, std::span<const float> query) {
  switch (metric) {
    case VectorMetric::Cosine: {
      if (row.size() == query.size() && !query.empty()) {
        // The three sums in one pass: each still adds in index order, so the
        // value is the separate loops', while their additions overlap.
        double d = -0.0, sa = -0.0, sb = -0.0;
        for (size_t i = 0; i < row.size(); ++i) {
          const double a = row[i], b = query[i];
          d += a * b;
          sa += a * a;
          sb += b * b;
        }
        // A nonzero float's square never underflows in double, so a zero sum means all components
        // are zero.
        if (sa == 0.0 || sb == 0.0) return 0.0;
        return d / (std::sqrt(sa) * std::sqrt(sb));
      }
      // Unequal lengths: row (3, 4) with query (3) gives 9 / (5 x 3) = 0.6.
      const double d = dot(row, query);
      const double sa = squares(row);
      const double sb = squares(query);
      if (query.empty() || sa == 0.0 || sb == 0.0) return 0.0;
      return d / (std::sqrt(sa) * std::sqrt(sb));
    }
    case VectorMetric::Dot:
      return dot(row, query);
    case VectorMetric::Euclidean: {
      const size_t m = std::min(row.size(), query.size());
      double s = -0.0;
      for (size_t i = 0; i < m; ++i) {
        const double d = static_cast<double>(row[i]) - static_cast<double>(query[i]);
        s += d * d;
      }
      return std::sqrt(s);
    }
  }
  // Reached only when metric holds none of the enumerators above.
  return 0.0;
}

}  // namespace korvel::vector
