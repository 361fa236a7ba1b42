// Graph, vector and scoring members of the built-in catalogue, and the
// vector score of vector search. Built with -ffp-contract=off: vector sums
// accumulate in binary64, in index order, and must give the same bits on
// every machine.
#include <algorithm>
#include <cfloat>
#include <limits>
#include <cmath>
#include <map>

#include "korvel/query/eval/builtin_functions.h"
#include "korvel/query/eval/vector_pair.h"
#include "korvel/storage/sst/text/tokenize.h"

namespace korvel {

namespace {

using builtin::Args;
using builtin::Call;
using builtin::Value;

// The nearest binary32, overflowing to an infinity as IEEE rounding does
// (a plain cast of an out-of-range double is undefined behaviour).
float nearest_float(double d) {
  constexpr double kMax = FLT_MAX;
  constexpr double kHalfUlpAboveMax = 0x1p103;
  // NaN and infinities are not finite and skip this branch; the cast below carries them over
  // unchanged. Only finite values beyond FLT_MAX need rounding by hand.
  if (std::isfinite(d) && std::fabs(d) > kMax) {
    // FLT_MAX is 2^128 - 2^104 and the next step would be 2^128, so the midpoint is FLT_MAX +
    // 2^103. A value at or past the midpoint becomes infinity, since ties go to the even
    // neighbour, and one just below it becomes FLT_MAX.
    const float limit = std::fabs(d) >= kMax + kHalfUlpAboveMax
                            ? std::numeric_limits<float>::infinity()
                            : FLT_MAX;
    return std::copysign(limit, static_cast<float>(d > 0 ? 1 : -1));
  }
  return static_cast<float>(d);
}

// Integer and Float elements as binary32; nullopt for any other element,
// whose index is left in `bad`.
std::optional<std::vector<float>> numeric_list(const RuntimeList& list, size_t& bad) {
  std::vector<float> out;
  out.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    if (auto* n = list[i].get_if<int64_t>()) {
      // Integers beyond 2^24 may lose low digits: 16777217 becomes 16777216. No Integer is large
      // enough to leave the binary32 range, so the plain cast is enough here.
      out.push_back(static_cast<float>(*n));
    } else if (auto* d = list[i].get_if<double>()) {
      out.push_back(nearest_float(*d));
    } else {
      // Stops at the first unsuitable element, so the error names the lowest bad index. A Null
      // inside the list counts as unsuitable, unlike a Null in place of the whole list.
      bad = i;
      return std::nullopt;
    }
  }
  return out;
}

// Vector coercion of the metric functions: no vector for Null; lists of
// numbers, Vector and Vector8 (codes times scale, in binary32) become float
// vectors; anything else is an error naming `name`.
Result<std::optional<std::vector<float>>, EvalError> coerce(const RuntimeValue& v,
                                                            std::string_view name, Span span) {
  if (v.is_null()) return std::nullopt;
  if (auto* list = v.get_if<RuntimeList>()) {
    size_t bad = 0;
    // An empty list succeeds and gives an empty vector, not a missing one.
    if (auto out = numeric_list(*list, bad)) return out;
    return unexpected(EvalError{std::string(name) + ": vector elements must be numeric; got " +
                                    std::string(runtime_value_type_name((*list)[bad])) +
                                    " at index " + std::to_string(bad),
                                span});
  }
  if (auto* f = v.get_if<std::vector<float>>()) return *f;
  if (auto* q = v.get_if<VecI8>()) {
    std::vector<float> out;
    out.reserve(q->codes.size());
    // The code converts exactly, so the product is the only rounding: code -4 with scale 0.5 gives
    // -2.0.
    for (int8_t c : q->codes) out.push_back(static_cast<float>(c) * q->scale);
    return out;
  }
  return unexpected(EvalError{std::string(name) + " requires vectors; got " +
                                  std::string(runtime_value_type_name(v)),
                              span});
}

// Sums start from negative zero, so empty vectors give -0.0.
double dot(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = -0.0;
  // The product of two binary32 values fits binary64 exactly, so only the additions round, and
  // changing their order could change the result. The loop runs over the length of `a`; callers
  // must have checked that `b` is as long.
  for (size_t i = 0; i < a.size(); ++i) sum += static_cast<double>(a[i]) * static_cast<double>(b[i]);
  return sum;
}

double distance(const std::vector<float>& a, const std::vector<float>& b) {
  double sum = -0.0;
  for (size_t i = 0; i < a.size(); ++i) {
    // Widening before the subtraction keeps digits that a binary32 difference would round away.
    // For (1, 2) and (4, 6) the sum is 9 + 16 = 25 and the distance 5. The lengths must already
    // match, as for dot.
    const double d = static_cast<double>(a[i]) - static_cast<double>(b[i]);
    sum += d * d;
  }
  return std::sqrt(sum);
}

// Null when either vector has no length (empty or all zeros); not clamped
// to [-1, 1].
std::optional<double> cosine(const std::vector<float>& a, const std::vector<float>& b) {
  const double aa = dot(a, a);
  const double bb = dot(b, b);
  // The test also catches the -0.0 of empty vectors, since it compares equal to 0. The square of a
  // nonzero binary32 value never underflows in binary64, so tiny vectors are not mistaken for zero
  // ones. A NaN passes the test and comes out as NaN.
  if (aa == 0 || bb == 0) return std::nullopt;
  // For (1, 0) and (1, 1) this is 1 / (1 * sqrt(2)), about 0.707. Rounding can push parallel
  // vectors slightly past 1.
  return dot(a, b) / (std::sqrt(aa) * std::sqrt(bb));
}

std::string dimension_pair(size_t a, size_t b) {
  return "(" + std::to_string(a) + " vs " + std::to_string(b) + ")";
}

RuntimeValue string_list(const std::vector<std::string>& names) {
  RuntimeList out;
  out.reserve(names.size());
  for (const auto& n : names) out.emplace_back(n);
  return RuntimeValue(std::move(out));
}

RuntimeValue key_list(const RuntimeMap& map) {
  RuntimeList out;
  out.reserve(map.size());
  for (const auto& entry : map) out.emplace_back(entry.first);
  return RuntimeValue(std::move(out));
}

// Items of the kind T at every other position of the path, starting at
// `first`.
template <class T>
RuntimeValue path_items(RuntimeValue& arg, size_t first) {
  auto* path = arg.get_if<PathValue>();
  if (path == nullptr) return RuntimeValue();
  RuntimeList out;
  for (size_t i = first; i < path->items.size(); i += 2) {
    // Moves the items out, so the path in `arg` is spent afterwards. With items n0, r0, n1, a
    // start of 0 visits n0 and n1, and a start of 1 visits r0. An item of another kind at a
    // visited position is left out, not replaced by Null.
    if (path->items[i].get_if<T>()) out.push_back(std::move(path->items[i]));
  }
  return RuntimeValue(std::move(out));
}

// BM25 with k1 = 1.5 and b = 0.75 against a fixed average document length
// of 120 tokens, without inverse document frequency.
double bm25_score(const std::vector<std::string>& document, const std::vector<std::string>& query) {
  if (document.empty() || query.empty()) return 0.0;
  // The keys are views into the strings of `document`, and those of `seen` into `query`, so both
  // vectors must outlive the maps.
  std::map<std::string_view, uint64_t> tf;
  for (const auto& t : document) ++tf[t];
  // The length part of the formula, the same for every term: 120 tokens give k = 1.5, and 60
  // tokens give (0.375 + 0.25) * 1.5 = 0.9375, so a shorter document scores higher for the same
  // count.
  const double k = (static_cast<double>(document.size()) / 120.0 * 0.75 + 0.25) * 1.5;
  double score = 0.0;
  std::map<std::string_view, bool> seen;
  for (const auto& t : query) {
    // A term repeated in the query counts once.
    if (!seen.emplace(t, true).second) continue;
    auto it = tf.find(t);
    if (it == tf.end()) continue;
    const double f = static_cast<double>(it->second);
    // Since k is positive, a term adds less than 2.5 however often it occurs. Two occurrences in a
    // 120-token document add 5 / 3.5, about 1.43.
    score += (f * 2.5) / (k + f);
  }
  return score;
}

}  // namespace

namespace builtin {

Value id(RuntimeValue arg, const Call&) {
  if (auto* n = arg.get_if<NodeValue>()) return RuntimeValue(n->id.to_string());
  if (auto* r = arg.get_if<RelValue>()) {
    // The type is not part of this text, so relationships of different types between the same two
    // nodes share an id; element_id puts the type in front.
    return RuntimeValue(r->src.to_string() + ":" + r->dst.to_string());
  }
  return RuntimeValue();
}

Value element_id(RuntimeValue arg, const Call&) {
  if (auto* n = arg.get_if<NodeValue>()) return RuntimeValue(n->id.to_string());
  if (auto* r = arg.get_if<RelValue>()) {
    return RuntimeValue(r->edge_type + "-" + r->src.to_string() + "->" + r->dst.to_string());
  }
  return RuntimeValue();
}

Value labels(RuntimeValue arg, const Call&) {
  if (auto* n = arg.get_if<NodeValue>()) return string_list(n->labels);
  return RuntimeValue();
}

Value type(RuntimeValue arg, const Call&) {
  // `arg` is this function's own value, so the string can be moved out instead of copied.
  if (auto* r = arg.get_if<RelValue>()) return RuntimeValue(std::move(r->edge_type));
  return RuntimeValue();
}

Value keys(RuntimeValue arg, const Call&) {
  if (auto* n = arg.get_if<NodeValue>()) return key_list(n->properties);
  if (auto* r = arg.get_if<RelValue>()) return key_list(r->properties);
  if (auto* m = arg.get_if<RuntimeMap>()) return key_list(*m);
  return RuntimeValue();
}

Value properties(RuntimeValue arg, const Call&) {
  if (auto* n = arg.get_if<NodeValue>()) return RuntimeValue(std::move(n->properties));
  if (auto* r = arg.get_if<RelValue>()) return RuntimeValue(std::move(r->properties));
  if (arg.get_if<RuntimeMap>()) return arg;
  return RuntimeValue();
}

// Never gives false: a node gives true, Null stays Null, and any other value is an error.
Value is_node(RuntimeValue arg, const Call& call) {
  if (arg.is_null()) return RuntimeValue();
  if (arg.get_if<NodeValue>() != nullptr) return RuntimeValue(true);
  return unexpected(call.error("a pattern node is bound to " +
                               std::string(runtime_value_type_name(arg)) + ", not a node"));
}

Value nodes(RuntimeValue arg, const Call&) { return path_items<NodeValue>(arg, 0); }

Value relationships(RuntimeValue arg, const Call&) { return path_items<RelValue>(arg, 1); }

// Arguments alternate node, relationship, node, ...; a path in a
// relationship's place is a variable-length segment from the node before it
// to the node after it, and is spliced in.
Value path(Args& args, const Call&) {
  PathValue out;
  out.items.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    // Only odd positions are looked at for a segment; a path at an even position is stored as an
    // ordinary item.
    auto* segment = i % 2 == 1 ? args[i].get_if<PathValue>() : nullptr;
    if (segment == nullptr) {
      out.items.push_back(std::move(args[i]));
      continue;
    }
    // Starts at 1 because the segment's first node is the argument just stored. The arguments a,
    // (a r1 b r2 c), c become a, r1, b, r2, c.
    for (size_t k = 1; k < segment->items.size(); ++k) out.items.push_back(std::move(segment->items[k]));
    ++i;  // the segment's last node is the argument after it
    // An empty segment supplied no end node, so the skipped argument is stored after all. A
    // segment of one node adds nothing, as its start and end are the node already stored.
    if (segment->items.empty() && i < args.size()) out.items.push_back(std::move(args[i]));
  }
  return RuntimeValue(std::move(out));
}

Value label_eq(Args& args, const Call& call) {
  // The shape is checked before Null, so a second argument that is not a string fails even when
  // the first is Null.
  if (args.size() != 2 || !args[1].get_if<std::string>()) {
    return unexpected(call.error("__label_eq expects (node, string)"));
  }
  if (args[0].is_null()) return RuntimeValue();
  const std::string& label = *args[1].get_if<std::string>();
  // `r:T` on a relationship tests its type.
  if (const auto* rel = args[0].get_if<RelValue>()) return RuntimeValue(rel->edge_type == label);
  const auto* node = args[0].get_if<NodeValue>();
  if (node == nullptr) return RuntimeValue(false);
  // The binary search needs the node's labels in ascending order; in an unsorted list a label that
  // is present could be missed.
  return RuntimeValue(std::binary_search(node->labels.begin(), node->labels.end(), label));
}

Value vector(RuntimeValue arg, const Call& call) {
  // A Vector comes back unchanged. Vector8 is not converted here, unlike in coerce, and ends in
  // the error below.
  if (arg.is_null() || arg.get_if<std::vector<float>>()) return arg;
  if (auto* list = arg.get_if<RuntimeList>()) {
    size_t bad = 0;
    if (auto out = numeric_list(*list, bad)) return RuntimeValue(std::move(*out));
    return unexpected(call.error("vector() requires numeric elements; got " +
                                 std::string(runtime_value_type_name((*list)[bad])) +
                                 " at index " + std::to_string(bad)));
  }
  return unexpected(call.error("vector() requires a list of numbers; got " +
                               std::string(runtime_value_type_name(arg))));
}

Value vector_metric(Args& args, const Call& call) {
  if (args.size() != 2) {
    return unexpected(call.error("`" + std::string(call.name) + "` expects exactly 2 vectors"));
  }
  auto a = KORVEL_TRY(coerce(args[0], call.name, call.span));
  // Returns before the second argument is looked at, so a Null first argument gives Null even if
  // the second is not a vector. In the other order the bad argument is reported.
  if (!a) return RuntimeValue();
  auto b = KORVEL_TRY(coerce(args[1], call.name, call.span));
  if (!b) return RuntimeValue();
  if (a->size() != b->size()) {
    return unexpected(call.error(std::string(call.name) + ": vectors must have the same dimension " +
                                 dimension_pair(a->size(), b->size())));
  }
  if (call.name == "dot_product") return RuntimeValue(dot(*a, *b));
  if (call.name == "euclidean_distance") return RuntimeValue(distance(*a, *b));
  // Cosine is the fallback for whatever name is left, so a further metric sharing this function
  // needs its own test above.
  if (auto c = cosine(*a, *b)) return RuntimeValue(*c);
  return RuntimeValue();
}

Value bm25(Args& args, const Call& call) {
  const auto usage = [&] { return call.error("bm25(document, query) expects two strings"); };
  if (args.size() != 2) return unexpected(usage());
  // Null is tested before the kinds, so a Null beside a number gives Null, not the usage error.
  if (args[0].is_null() || args[1].is_null()) return RuntimeValue();
  const auto* document = args[0].get_if<std::string>();
  const auto* query = args[1].get_if<std::string>();
  if (document == nullptr || query == nullptr) return unexpected(usage());
  // Both texts go through the same tokenizer, since terms match only when their tokens are equal.
  // The temporary vectors last until the call returns, which the views inside bm25_score rely on.
  return RuntimeValue(bm25_score(text::tokenize(*document), text::tokenize(*query)));
}

}  // namespace builtin

Result<std::optional<VectorScore>, EvalError> vector_pair_args(VectorMetric metric,
                                                               const RuntimeValue& a,
                                                               const RuntimeValue& b, Span span) {
  auto x = KORVEL_TRY(coerce(a, "vector", span));
  auto y = KORVEL_TRY(coerce(b, "vector", span));
  // Both values are coerced before this test, so a bad second value is an error even beside a Null
  // first one, unlike in vector_metric.
  if (!x || !y) return std::nullopt;
  if (x->size() != y->size()) {
    return unexpected(
        EvalError{"vector dimension mismatch " + dimension_pair(x->size(), y->size()), span});
  }
  switch (metric) {
    case VectorMetric::Cosine:
      // The flag is true for cosine and dot product, which grow as vectors align, and false for
      // the distance, which shrinks as they approach. A vector without length has no cosine and so
      // gets no score.
      if (auto c = cosine(*x, *y)) return VectorScore{*c, true};
      return std::nullopt;
    case VectorMetric::Dot:
      return VectorScore{dot(*x, *y), true};
    case VectorMetric::Euclidean:
      return VectorScore{distance(*x, *y), false};
  }
  return std::nullopt;
}

}  // namespace korvel
