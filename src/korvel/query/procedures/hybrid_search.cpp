/*
 * Runs a vector search and a text search over one label, merges their ranked id lists into a
 * single score per node, and reads the best nodes back from the snapshot. The option map is
 * checked first, then a leg runs if its query key is present; a leg that does not run leaves an
 * empty list, which fusion accepts. Legs hand over pairs of id and score, best first, and fusion
 * depends on that order. Fused ids are looked up one by one and tested against the filter until k
 * rows exist, so an id dropped at this point makes room for the next one.
 */
#include "korvel/query/procedures/hybrid_search.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <map>

#include "korvel/core/env.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/exec/vector_search.h"
#include "korvel/query/procedures/full_text.h"
#include "korvel/query/procedures/procedure_args.h"
#include "korvel/storage/read/snapshot.h"
#include "korvel/storage/sst/text/index.h"

namespace korvel::walker {
namespace {

// Candidates are read in batches of this size, so a leg that reaches its k early leaves the later
// batches unread.
constexpr size_t kLookupChunk = 256;

// The keys search.hybrid reads, in reading order.
constexpr std::string_view kHybridKeys[] = {
    "label",      "k",        "ef",           "metric",          "filter",
    "fusion",     "rrf_k",    "alpha",        "k_dense",         "k_sparse",
    "query_vector", "vector_property", "query_text", "text_properties", "text_property"};

// The result points into the map, so the map must outlive it. A key that is present with a null
// value still gives a pointer; number_option and count_option then reject it by its type.
const RuntimeValue* find(const RuntimeMap& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// An absent key gives an empty optional, which lets the caller keep its default, while a present
// key of another type is an error. Integers are widened, so 60 and 60.0 mean the same.
Result<std::optional<double>, QueryError> number_option(const RuntimeMap& map, const char* key) {
  const RuntimeValue* v = find(map, key);
  if (v == nullptr) return std::optional<double>{};
  if (const auto* i = v->get_if<int64_t>()) return std::optional<double>(static_cast<double>(*i));
  if (const auto* d = v->get_if<double>()) return std::optional<double>(*d);
  return unexpected(procedure_error(std::string("search.hybrid `") + key + "` must be a number"));
}

// Follows number_option for absent keys, but refuses doubles even when they are whole: 5 is
// accepted, 5.0 is not.
Result<std::optional<uint64_t>, QueryError> count_option(const RuntimeMap& map, const char* key) {
  const RuntimeValue* v = find(map, key);
  if (v == nullptr) return std::optional<uint64_t>{};
  return std::optional<uint64_t>(KORVEL_TRY(non_negative_integer(
      *v, std::string("search.hybrid `") + key + "` must be a non-negative integer")));
}

// The list form takes precedence: when `text_properties` is present, `text_property` is not looked
// at. Order and duplicates are kept as given, because both text search paths sort and de-duplicate
// later.
Result<std::vector<std::string>, QueryError> hybrid_text_properties(const RuntimeMap& map) {
  if (const RuntimeValue* v = find(map, "text_properties")) {
    const auto* list = v->get_if<RuntimeList>();
    if (list == nullptr) {
      return unexpected(procedure_error("search.hybrid `text_properties` must be a list of strings"));
    }
    if (list->empty()) {
      return unexpected(procedure_error("search.hybrid `text_properties` must be non-empty"));
    }
    std::vector<std::string> out;
    for (const RuntimeValue& e : *list) {
      const auto* s = e.get_if<std::string>();
      if (s == nullptr) {
        return unexpected(
            procedure_error("search.hybrid `text_properties` must be a list of strings"));
      }
      out.push_back(*s);
    }
    return out;
  }
  if (const RuntimeValue* v = find(map, "text_property")) {
    const auto* s = v->get_if<std::string>();
    if (s == nullptr) return unexpected(procedure_error("search.hybrid `text_property` must be a string"));
    return std::vector<std::string>{*s};
  }
  return unexpected(
      procedure_error("search.hybrid sparse leg requires `text_property` or `text_properties`"));
}

// Maps a double to an integer that sorts in IEEE total order, so NaN has a fixed place and the
// comparison stays a valid sort order. Negative doubles have the sign bit set and grow in
// magnitude with their bits, so the other 63 bits are flipped to reverse them: -0.0 becomes -1,
// just below +0.0 at 0.
int64_t total_order_key(double d) {
  int64_t bits = std::bit_cast<int64_t>(d);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

// The map iterates by ascending node id and the sort is stable, so nodes with equal scores stay in
// id order.
RankedList sorted_fused(const std::map<NodeId, double>& fused) {
  RankedList out(fused.begin(), fused.end());
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return total_order_key(a.second) > total_order_key(b.second);
  });
  return out;
}

// `filter` is borrowed and is dereferenced for each candidate, so it must point to an expression
// that outlives the call.
struct SparseLeg {
  std::string label;
  std::vector<std::string> properties;
  std::string query;
  uint64_t k = 0;
  const cypher::Expr* filter = nullptr;
  std::vector<std::string> filter_keys;
};

// A filter result that is null or not a Bool counts as no match; an evaluation error is passed up
// instead of being taken as false.
Result<bool, QueryError> passes(const ExecContext& ctx, const cypher::Expr& filter, Row row) {
  auto keep = evaluate(filter, row, ctx.params);
  if (!keep) return unexpected(QueryError(std::move(keep).error()));
  const bool* b = keep->get_if<bool>();
  return b != nullptr && *b;
}

// The filtered sparse leg: index candidates in growing rounds up to the
// cap, filtered node by node; a scan when the index cannot finish the job.
Result<RankedList, QueryError> filtered_sparse_leg(const ExecContext& ctx, SparseLeg leg) {
  if (leg.k == 0) return RankedList{};
  // The index lookup and the scan request both expect sorted, distinct names. Sorting has to come
  // first because std::unique drops only neighbouring duplicates.
  std::sort(leg.properties.begin(), leg.properties.end());
  leg.properties.erase(std::unique(leg.properties.begin(), leg.properties.end()),
                       leg.properties.end());
  TextQuery parsed = text::query_terms(leg.query);
  if (query_is_empty(parsed)) return RankedList{};
  const TextIndexDescriptor* index = find_text_index(ctx.snapshot, leg.label, leg.properties);
  const uint64_t cap = parse_candidate_cap(std::getenv("KORVEL_HYBRID_TEXT_FILTER_CANDIDATE_CAP"));
  // With a cap below k the index could not supply k hits even if the filter kept them all, so the
  // scan runs at once. A cap of 0 therefore turns the index path off.
  if (index != nullptr && cap >= leg.k) {
    // Starts at eight times k and grows fourfold up to the cap. With k = 10 and a cap of 65536 the
    // rounds ask for 80, 320, 1280, 5120, 20480 and 65536 hits.
    uint64_t n = std::min(cap, saturating_mul(leg.k, 8));
    size_t examined = 0;
    RankedList kept;
    bool use_scan = false;
    while (!use_scan) {
      auto hits = TextIndex::search(ctx.snapshot, index->name, leg.label, parsed, n, ctx.read);
      if (!hits) return unexpected(QueryError(std::move(hits).error()));
      // Without an answer, or with fewer hits than an earlier round had, the index cannot be
      // continued from `examined`, so the scan takes over.
      if (!*hits || (*hits)->size() < examined) break;
      const std::vector<TextHit>& all = **hits;
      // Each round searches from the top again but filters only the hits after `examined`. This
      // relies on a larger n returning the same leading hits in the same order.
      for (size_t start = examined; start < all.size() && !use_scan; start += kLookupChunk) {
        const size_t end = std::min(all.size(), start + kLookupChunk);
        std::vector<NodeId> ids;
        for (size_t i = start; i < end; ++i) ids.push_back(all[i].node_id);
        auto found = KORVEL_TRY(batch_lookup_nodes(ctx, leg.label, ids));
        for (size_t i = start; i < end; ++i) {
          auto& record = found[i - start];
          if (!record) {
            use_scan = true;  // the index no longer matches the snapshot
            break;
          }
          Row row;
          row.insert_or_assign("node", RuntimeValue(value::property_map_to_runtime(std::move(*record))));
          if (KORVEL_TRY(passes(ctx, *leg.filter, std::move(row)))) {
            kept.emplace_back(all[i].node_id, all[i].score);
            // Hits arrive best first, so the first k that pass are the final answer and no further
            // round is needed.
            if (kept.size() == leg.k) return kept;
          }
        }
      }
      if (use_scan) break;
      examined = all.size();
      // Fewer hits than asked for means the index has no more matches, so a list shorter than k is
      // complete here.
      if (all.size() < n) return kept;
      if (n >= cap) break;
      n = std::min(cap, saturating_mul(n, 4));
    }
  }
  // The scan starts afresh and `kept` is dropped, so hits from the two paths are not mixed.
  auto hits = KORVEL_TRY(bm25_scan(ctx, Bm25ScanRequest{leg.k, leg.label, leg.properties,
                                                         std::move(parsed), leg.filter,
                                                         leg.filter_keys}));
  RankedList out;
  for (const TextHit& h : hits) out.emplace_back(h.node_id, h.score);
  return out;
}

}  // namespace

uint64_t parse_candidate_cap(const char* text) {
  if (text == nullptr) return kDefaultCandidateCap;
  return env::parse_count(text).value_or(kDefaultCandidateCap);
}

// Uses ranks alone, counted from 1, and ignores the raw scores. With rrf_k = 60, a node ranked
// first in one list and third in the other gets 1/61 + 1/63, about 0.0323; a node in one list gets
// just that list's share.
RankedList fuse_rrf(const RankedList& dense, const RankedList& sparse, double rrf_k) {
  std::map<NodeId, double> fused;
  for (const RankedList* list : {&dense, &sparse}) {
    for (size_t i = 0; i < list->size(); ++i) {
      fused[(*list)[i].first] += 1.0 / (static_cast<double>(i + 1) + rrf_k);
    }
  }
  return sorted_fused(fused);
}

// Rescales each list so that its first entry becomes 1 and its last 0, then weights it. Scores 4,
// 3, 2 with weight 0.5 contribute 0.5, 0.25 and 0. A missing leg adds nothing and its weight is
// not given to the other.
RankedList fuse_linear(const RankedList& dense, const RankedList& sparse, double alpha) {
  std::map<NodeId, double> fused;
  const std::pair<const RankedList*, double> legs[] = {{&dense, alpha}, {&sparse, 1.0 - alpha}};
  for (const auto& [list, weight] : legs) {
    if (list->empty()) continue;
    const double first = list->front().second, last = list->back().second;
    const double range = first - last;
    for (const auto& [id, s] : *list) {
      // A list with one hit, or with equal first and last scores, would divide by zero here, so
      // its entries count as 1.
      const double normalised = range == 0.0 ? 1.0 : (s - last) / range;
      fused[id] += normalised * weight;
    }
  }
  return sorted_fused(fused);
}

// Keeps row order, since fusion reads rank from position. Rows without a node or a numeric score
// are skipped.
RankedList scored_ids_from_rows(const std::vector<Row>& rows) {
  RankedList out;
  for (const Row& row : rows) {
    auto n = row.find("node");
    auto s = row.find("score");
    if (n == row.end() || s == row.end()) continue;
    const auto* node = n->second.get_if<NodeValue>();
    if (node == nullptr) continue;
    if (const auto* d = s->second.get_if<double>()) {
      out.emplace_back(node->id, *d);
    } else if (const auto* i = s->second.get_if<int64_t>()) {
      out.emplace_back(node->id, static_cast<double>(*i));
    }
  }
  return out;
}

Result<std::vector<Row>, QueryError> hybrid_search(const ExecContext& ctx,
                                                   const std::vector<cypher::Expr>& args,
                                                   const std::vector<plan::YieldItem>& yields) {
  const RuntimeMap map = KORVEL_TRY(single_map_argument("search.hybrid", args, ctx.params));
  KORVEL_TRY(check_option_keys("search.hybrid", "options", map, kHybridKeys));
  const RuntimeValue* label_value = find(map, "label");
  const auto* label = label_value ? label_value->get_if<std::string>() : nullptr;
  if (label == nullptr) return unexpected(procedure_error("search.hybrid requires a `label` string"));
  uint64_t k = 10;
  if (auto v = KORVEL_TRY(count_option(map, "k"))) k = *v;
  const std::optional<uint64_t> ef = KORVEL_TRY(count_option(map, "ef"));
  const VectorMetric metric = KORVEL_TRY(parse_metric(find(map, "metric")));
  const RuntimeValue* filter_value = find(map, "filter");
  const std::optional<cypher::Expr> filter = KORVEL_TRY(parse_filter_map(filter_value));
  // These property names go to the scan along with the filter expression, which reads the same
  // properties.
  std::vector<std::string> filter_keys;
  if (filter_value != nullptr) {
    if (const auto* m = filter_value->get_if<RuntimeMap>()) {
      for (const auto& [key, v] : *m) filter_keys.push_back(key);
    }
  }
  std::vector<PostingTerm> terms = filter_posting_terms(filter_value);
  std::string fusion = "rrf";
  if (const RuntimeValue* f = find(map, "fusion")) {
    if (const auto* s = f->get_if<std::string>()) fusion = *s;
  }
  double rrf_k = 60.0;
  if (auto v = KORVEL_TRY(number_option(map, "rrf_k"))) {
    // Written as a negated comparison so that NaN is refused too; the alpha check below does the
    // same.
    if (!(*v > 0.0)) return unexpected(procedure_error("search.hybrid `rrf_k` must be > 0"));
    rrf_k = *v;
  }
  double alpha = 0.5;
  if (auto v = KORVEL_TRY(number_option(map, "alpha"))) {
    if (!(*v >= 0.0 && *v <= 1.0)) {
      return unexpected(procedure_error("search.hybrid `alpha` must be in [0, 1]"));
    }
    alpha = *v;
  }
  // Taking more than k candidates per leg leaves spares for ids that the final loop drops.
  // Saturation keeps a huge k from wrapping round to a small count.
  uint64_t k_dense = saturating_mul(k, 8), k_sparse = saturating_mul(k, 8);
  if (auto v = KORVEL_TRY(count_option(map, "k_dense"))) k_dense = *v;
  if (auto v = KORVEL_TRY(count_option(map, "k_sparse"))) k_sparse = *v;
  const bool has_vector = map.contains("query_vector"), has_property = map.contains("vector_property");
  if (has_vector != has_property) {
    return unexpected(procedure_error(
        "search.hybrid dense leg needs both `query_vector` and `vector_property`"));
  }
  const bool has_text = map.contains("query_text");
  if (!has_vector && !has_text) {
    return unexpected(procedure_error(
        "search.hybrid needs a dense leg (query_vector + vector_property) and/or a sparse leg "
        "(query_text + text_property/properties)"));
  }

  RankedList dense;
  if (has_vector) {
    auto query = vector_from_value(map.at("query_vector"));
    if (!query) {
      return unexpected(procedure_error("search.hybrid `query_vector` must be a list or vector()"));
    }
    KORVEL_TRY(check_finite_query(*query, "search.hybrid `query_vector`"));
    const auto* property = map.at("vector_property").get_if<std::string>();
    if (property == nullptr) {
      return unexpected(procedure_error("search.hybrid `vector_property` must be a string"));
    }
    VectorSourceRequest req;
    req.variable = "node";
    req.label = *label;
    req.property = *property;
    req.query = RuntimeValue(std::move(*query));
    req.score_alias = "score";
    req.k = k_dense;
    req.ef = ef;
    req.metric = metric;
    req.filter = filter ? &*filter : nullptr;
    req.terms = terms;
    dense = scored_ids_from_rows(KORVEL_TRY(vector_source_rows(ctx, req)));
  }

  RankedList sparse;
  if (has_text) {
    const auto* text = map.at("query_text").get_if<std::string>();
    if (text == nullptr) return unexpected(procedure_error("search.hybrid `query_text` must be a string"));
    std::vector<std::string> properties = KORVEL_TRY(hybrid_text_properties(map));
    // full_text_search takes no filter, so a filtered query goes through filtered_sparse_leg,
    // which fills its k with nodes that pass.
    if (!filter) {
      for (const TextHit& h :
           KORVEL_TRY(full_text_search(ctx, *label, std::move(properties), *text, k_sparse))) {
        sparse.emplace_back(h.node_id, h.score);
      }
    } else {
      sparse = KORVEL_TRY(filtered_sparse_leg(
          ctx, SparseLeg{*label, std::move(properties), *text, k_sparse, &*filter, filter_keys}));
    }
  }

  const std::string fusion_name = ascii_lower(fusion);
  RankedList fused;
  if (fusion_name == "rrf") {
    fused = fuse_rrf(dense, sparse, rrf_k);
  } else if (fusion_name == "linear") {
    fused = fuse_linear(dense, sparse, alpha);
  } else {
    return unexpected(procedure_error("unknown fusion `" + fusion_name + "` (rrf|linear)"));
  }

  std::vector<std::vector<RuntimeValue>> rows;
  for (const auto& [id, score] : fused) {
    if (rows.size() >= k) break;
    KORVEL_TRY(limits::deadline_ok(ctx.read));
    auto record = KORVEL_TRY(lookup_node(ctx, *label, id));
    // An id whose node cannot be found under this label is passed over and does not use up one of
    // the k rows.
    if (!record) continue;
    RuntimeValue node(value::property_map_to_runtime(std::move(*record)));
    // The filter is applied to the record just read, so a returned node satisfies it whichever leg
    // supplied it. `node` is copied into the row because the result still needs it.
    if (filter) {
      Row row;
      row.insert_or_assign("node", node);
      row.insert_or_assign("score", RuntimeValue(score));
      if (!KORVEL_TRY(passes(ctx, *filter, std::move(row)))) continue;
    }
    rows.push_back({std::move(node), RuntimeValue(score)});
  }
  return project_yield_columns("search.hybrid", {"node", "score"}, std::move(rows), yields);
}

}  // namespace korvel::walker
