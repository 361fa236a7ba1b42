/*
 * Runs one CALL of a graph algorithm or search procedure against a snapshot and turns its result
 * into rows bound under the YIELD items. An algorithm call loads a graph projection, runs over it,
 * fills a column-wise AlgoTable and is bound by algo_table_rows; a caller that wants the bare
 * table enters through execute_algo_procedure. The BM25 and vector calls check their arguments,
 * fetch scored nodes and bind them as node and score pairs, while the hybrid call is handed on
 * whole. Failures travel as QueryError values through KORVEL_TRY, and both entry points turn
 * std::bad_alloc into one as well.
 */
#include "korvel/query/procedures/execute_procedure.h"

#include <new>
#include <span>

#include "korvel/graph/betweenness.h"
#include "korvel/graph/components.h"
#include "korvel/graph/degree.h"
#include "korvel/graph/fastrp.h"
#include "korvel/graph/label_propagation.h"
#include "korvel/graph/louvain.h"
#include "korvel/graph/pagerank.h"
#include "korvel/graph/result_order.h"
#include "korvel/graph/shortest_path.h"
#include "korvel/graph/triangles.h"
#include "korvel/graph/undirected_neighbours.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/snapshot_reads.h"
#include "korvel/query/exec/vector_search.h"
#include "korvel/query/procedures/algo_options.h"
#include "korvel/query/procedures/full_text.h"
#include "korvel/query/procedures/hybrid_search.h"
#include "korvel/query/procedures/procedure_args.h"
#include "korvel/query/procedures/projection_load.h"
#include "korvel/storage/read/snapshot.h"

namespace korvel {
namespace {

using walker::procedure_error;
using ValueRows = std::vector<std::vector<RuntimeValue>>;

// Hits of a BM25 search are turned into nodes in batches of this size, with a deadline check
// before each batch. 600 hits make batches of 256, 256 and 88.
constexpr size_t kHitLookupChunk = 256;

// The label and property parts stay empty, so a row of an algorithm carries the node's identity
// and costs no property read.
RuntimeValue id_node(const NodeId& id) { return RuntimeValue(NodeValue{id, {}, {}}); }

// The algorithms signal a stop by returning an empty optional, and this is where that becomes a
// timeout error. An algorithm that could come back empty for another reason must not go through
// here, since the caller would be told of a timeout.
template <class T>
Result<T, QueryError> or_timeout(std::optional<T> result) {
  if (!result) return unexpected(QueryError::timeout());
  return std::move(*result);
}

// Fills a table from per-position values: in position order, or in the
// procedure's order through the sorted rows of result_order.h.
struct TableFiller {
  AlgoTable& table;

  // Value column `at` (1 onwards), added in order; at most three.
  template <class T>
  std::vector<T>& column(size_t at) {
    // One call appends at most one column, so columns must be asked for as 1, 2, 3 without a gap:
    // asking an empty table for column 2 would append column 1 and then index past the end. Asking
    // again for an existing column returns it, provided T is the type it was created with;
    // std::get throws on another.
    if (table.values.size() < at) table.values.emplace_back(std::vector<T>{});
    return std::get<std::vector<T>>(table.values[at - 1]);
  }
};

// The table's integer columns are signed while the algorithms count in uint64_t. Values up to
// INT64_MAX keep their value.
int64_t integer_of(uint64_t v) { return static_cast<int64_t>(v); }

// Loads the projection first and matches the name afterwards, so an error from the argument or the
// load is reported ahead of a bad algorithm option or an unknown name. Each branch then parses its
// own options, runs its algorithm with ctx.read, and fills `table` through `fill`, `keyed` or
// `scored`.
Result<AlgoTable, QueryError> run_algorithm(const ExecContext& ctx, const std::string& name,
                                            const std::vector<cypher::Expr>& args, bool ordered) {
  walker::ProjectionOptions options;
  // Projection options are taken from a sole map argument. With another argument count or a value
  // that is no map, the defaults stay in place and the branch's own check or parser still gets to
  // see `args`.
  if (args.size() == 1) {
    RuntimeValue v = KORVEL_TRY(walker::evaluate_argument(args[0], ctx.params));
    if (const auto* map = v.get_if<RuntimeMap>()) {
      options = KORVEL_TRY(walker::parse_projection_options(*map));
    }
  }
  // These algorithms never read a weight, so the load reads no property.
  const bool unweighted = name == "wcc" || name == "scc" || name == "degree" ||
                          name == "triangle_count" || name == "betweenness" ||
                          name == "label_propagation";
  // The last argument asks for weights. It is true for every name missing from the list above, so
  // a new algorithm gets weights unless it is added there.
  algo::GraphProjection projection =
      KORVEL_TRY(walker::load_graph_projection(ctx, options, !unweighted));
  const algo::GraphProjection& g = projection;
  AlgoTable table;
  // Named as called: a YIELD error of `fast_rp` speaks of algo.fast_rp.
  table.procedure = "algo." + name;
  // Room for every value column up front: the fillers hold references to
  // several columns at once.
  table.values.reserve(3);
  TableFiller fill{table};
  // Position p stands for g.nodes()[p], and the per-node results are indexed by the same p. The
  // unordered branches below rely on this to pair ids with values without building row structs.
  const size_t n = g.node_count();
  // Every row of a position-ordered table, for the procedures that yield
  // one row per projected node.
  const auto all_ids = [&] { table.node_ids.assign(g.nodes().begin(), g.nodes().end()); };
  // A one-key table (u64 key): sorted rows or position order.
  const auto keyed = [&](const char* column, std::span<const uint64_t> key, bool components) {
    table.columns = {"node_id", column};
    auto& values = fill.column<int64_t>(1);
    values.reserve(n);
    // A caller that merely counts rows is spared the sorting. Ids and values are still both
    // filled, because size() counts node_ids and value() indexes both by row.
    if (!ordered) {
      all_ids();
      for (size_t p = 0; p < n; ++p) values.push_back(integer_of(key[p]));
      return;
    }
    table.node_ids.reserve(n);
    // The row builders differ in the name of their key field, `component` or `community`, hence
    // two loops that otherwise do the same.
    if (components) {
      for (const auto& r : algo::component_rows(g, key)) {
        table.node_ids.push_back(r.node_id);
        values.push_back(integer_of(r.component));
      }
    } else {
      for (const auto& r : algo::community_rows(g, key)) {
        table.node_ids.push_back(r.node_id);
        values.push_back(integer_of(r.community));
      }
    }
  };
  // Fills the one score column. The unordered branch multiplies by `factor` itself, while the
  // ordered one passes the factor to score_rows and takes r.score as it comes; multiplying there
  // again would apply it twice. A raw score of 3.0 with factor 0.5 is stored as 1.5 in the
  // unordered branch.
  const auto scored = [&](std::span<const double> score, double factor) {
    table.columns = {"node_id", "score"};
    auto& values = fill.column<double>(1);
    values.reserve(n);
    if (!ordered) {
      all_ids();
      for (size_t p = 0; p < n; ++p) values.push_back(score[p] * factor);
      return;
    }
    table.node_ids.reserve(n);
    for (const auto& r : algo::score_rows(g, score, factor)) {
      table.node_ids.push_back(r.node_id);
      values.push_back(r.score);
    }
  };

  if (name == "wcc" || name == "scc") {
    // The arguments are checked before the algorithm starts, so a malformed call fails without
    // paying for the computation.
    KORVEL_TRY(walker::check_projection_only_args(name, args, ctx.params));
    auto result = KORVEL_TRY(or_timeout(name == "wcc" ? algo::weakly_connected_components(g, ctx.read)
                                                      : algo::strongly_connected_components(g, ctx.read)));
    keyed("component", result.component, true);
  } else if (name == "pagerank") {
    const algo::PageRankOptions opts = KORVEL_TRY(walker::parse_pagerank_options(args, ctx.params));
    auto result = KORVEL_TRY(or_timeout(algo::pagerank(g, opts, ctx.read)));
    // The factor 1.0 leaves PageRank scores as computed; betweenness shares the same filler with a
    // factor of its own.
    scored(result.scores, 1.0);
  } else if (name == "degree") {
    KORVEL_TRY(walker::check_projection_only_args(name, args, ctx.params));
    auto result = KORVEL_TRY(or_timeout(algo::degree(g, ctx.read)));
    table.columns = {"node_id", "in_degree", "out_degree", "degree"};
    auto& in = fill.column<int64_t>(1);
    auto& out = fill.column<int64_t>(2);
    auto& total = fill.column<int64_t>(3);
    // `ordered` is not consulted here or in the other branches that fill their columns by hand:
    // they build their rows the same way for both settings. That is allowed because an unordered
    // caller accepts any order.
    for (const auto& r : algo::degree_rows(g, result.in_degree, result.out_degree)) {
      table.node_ids.push_back(r.node_id);
      in.push_back(integer_of(r.in_degree));
      out.push_back(integer_of(r.out_degree));
      total.push_back(integer_of(r.degree));
    }
  } else if (name == "triangle_count") {
    KORVEL_TRY(walker::check_projection_only_args(name, args, ctx.params));
    auto result = KORVEL_TRY(or_timeout(algo::triangle_count(g, ctx.read)));
    table.columns = {"node_id", "triangles", "coefficient"};
    auto& triangles = fill.column<int64_t>(1);
    auto& coefficient = fill.column<double>(2);
    // One pass fills the id list and both columns together, which keeps them the same length;
    // value() reads all of them with one row index.
    for (const auto& r : algo::triangle_rows(g, result.triangles, result.coefficient)) {
      table.node_ids.push_back(r.node_id);
      triangles.push_back(integer_of(r.triangles));
      coefficient.push_back(r.coefficient);
    }
  } else if (name == "label_propagation" || name == "louvain") {
    // Both algorithms end in one CommunityResult so that the timeout check and the filling below
    // are shared.
    std::optional<algo::CommunityResult> communities;
    if (name == "label_propagation") {
      const uint64_t iterations = KORVEL_TRY(walker::parse_label_propagation_options(args, ctx.params));
      communities = algo::label_propagation(g, iterations, ctx.read);
    } else {
      const algo::LouvainOptions opts = KORVEL_TRY(walker::parse_louvain_options(args, ctx.params));
      auto result = algo::louvain(g, opts, ctx.read);
      // An empty Louvain result leaves `communities` empty, and or_timeout below turns that into
      // the timeout error. Testing first also matters because dereferencing an empty optional is
      // undefined.
      if (result) communities = algo::CommunityResult{std::move(result->community), result->count};
    }
    auto result = KORVEL_TRY(or_timeout(std::move(communities)));
    keyed("community", result.community, false);
  } else if (name == "betweenness") {
    KORVEL_TRY(walker::check_projection_only_args(name, args, ctx.params));
    auto scores = KORVEL_TRY(or_timeout(algo::betweenness(g, ctx.read)));
    // The factor depends on the projection's direction, which is Natural unless a sole map
    // argument set it.
    scored(scores, algo::betweenness_score_factor(options.direction));
  } else if (name == "shortest_path") {
    const walker::ShortestPathOptions opts = KORVEL_TRY(walker::shortest_path_options(args, ctx.params));
    // Negative weights are looked for up front and for weighted runs alone; an unweighted run
    // accepts a projection that has them.
    if (opts.weighted && algo::projection_has_negative_weight(g)) {
      return unexpected(procedure_error(
          "algo.shortest_path with weighted:true does not support negative edge weights"));
    }
    auto result = algo::shortest_path(g, opts.source, opts.weighted, ctx.read);
    if (!result) {
      // The algorithm can report a negative weight too, and it gets the same message as the check
      // above so that callers see one error for one cause. Every other error value is reported as
      // a timeout, so a new ShortestPathError needs its own case here.
      if (result.error() == algo::ShortestPathError::NegativeWeight) {
        return unexpected(procedure_error(
            "algo.shortest_path with weighted:true does not support negative edge weights"));
      }
      return unexpected(QueryError::timeout());
    }
    table.columns = {"node_id", "distance", "hops"};
    auto& distance = fill.column<double>(1);
    auto& hops = fill.column<int64_t>(2);
    for (const auto& r : algo::distance_rows(g, result->reached, result->distance, result->hops)) {
      table.node_ids.push_back(r.node_id);
      distance.push_back(r.distance);
      hops.push_back(integer_of(r.hops));
    }
  } else if (name == "fastRP" || name == "fastrp" || name == "fast_rp") {
    const algo::FastRpOptions opts = KORVEL_TRY(walker::parse_fast_rp_options(args, ctx.params));
    // The size depends on the node count, which the option parser doesn't know, so it is checked
    // here, before fast_rp allocates its vectors. With three vectors per node and a limit of 2^30
    // floats, dimension 1024 allows 349525 nodes: 349525 * 3072 is 1073740800, and one node more
    // exceeds 1073741824.
    KORVEL_TRY(walker::check_fast_rp_size(g.node_count(), opts.dimension));
    auto result = KORVEL_TRY(or_timeout(algo::fast_rp(g, opts, ctx.read)));
    table.columns = {"node_id", "embedding"};
    auto& embedding = fill.column<std::vector<float>>(1);
    // The rows are taken by non-const reference so that each embedding is moved into the column; a
    // const reference would silently copy every vector.
    for (auto& r : algo::embedding_rows(g, result.embeddings, result.dimension)) {
      table.node_ids.push_back(r.node_id);
      embedding.push_back(std::move(r.embedding));
    }
  } else {
    // Names are compared exactly, case included; fastRP is the one with several accepted
    // spellings. A new algorithm needs a branch above and an entry in this message, and if it
    // reads no weights, one in the `unweighted` test.
    return unexpected(procedure_error(
        "unknown procedure `algo." + name +
        "` (supported: algo.wcc, algo.scc, algo.pagerank, algo.degree, algo.triangle_count, "
        "algo.label_propagation, algo.louvain, algo.betweenness, algo.shortest_path, "
        "algo.fastRP)"));
  }
  return table;
}

// The keys each search procedure reads, in reading order.
constexpr std::string_view kBm25Keys[] = {"label", "query", "text_properties", "text_property",
                                          "k"};
// The key lists go to check_option_keys, so a key that run_vector starts to read must be added
// here as well.
constexpr std::string_view kVectorKeys[] = {"label", "property", "query", "k",
                                            "ef",    "metric",   "filter"};
// Label, property and metric are no options of this call, because run_query_nodes takes them from
// the named index.
constexpr std::string_view kQueryNodesKeys[] = {"ef", "filter"};

// Returns a pointer into `map`, usable while the map lives and is unchanged, and null when the key
// is absent. A key that is present with a null value still gives a pointer, so callers must test
// the value's type separately.
const RuntimeValue* find(const RuntimeMap& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// A row of the two moved values; a braced list would copy the node.
std::vector<RuntimeValue> node_and_score(RuntimeValue node, RuntimeValue score) {
  std::vector<RuntimeValue> row;
  row.reserve(2);
  row.push_back(std::move(node));
  row.push_back(std::move(score));
  return row;
}

// Validates the map, ranks by full_text_search and then loads the hit nodes batch by batch,
// keeping the hits' order. Scores come from the search; the lookup contributes the node alone.
Result<std::vector<Row>, QueryError> run_bm25(const ExecContext& ctx,
                                              const std::vector<cypher::Expr>& args,
                                              const std::vector<plan::YieldItem>& yields) {
  if (args.size() != 1) {
    return unexpected(procedure_error(
        "search.bm25 requires one map argument, e.g. {label: 'Note', text_property: 'body', "
        "query: $q}"));
  }
  RuntimeValue v = KORVEL_TRY(walker::evaluate_argument(args[0], ctx.params));
  // `map`, and through it `label` and `query`, point into `v`, which therefore has to stay alive
  // and unmoved until the rows are built.
  const auto* map = v.get_if<RuntimeMap>();
  if (map == nullptr) {
    return unexpected(procedure_error(
        "search.bm25 expects a single map argument, e.g. {label: 'Note', text_property: 'body', "
        "query: $q}"));
  }
  KORVEL_TRY(walker::check_option_keys("search.bm25", "options", *map, kBm25Keys));
  const RuntimeValue* label_value = find(*map, "label");
  const auto* label = label_value ? label_value->get_if<std::string>() : nullptr;
  if (label == nullptr) return unexpected(procedure_error("search.bm25 requires a `label` string"));
  const RuntimeValue* query_value = find(*map, "query");
  const auto* query = query_value ? query_value->get_if<std::string>() : nullptr;
  if (query == nullptr) return unexpected(procedure_error("search.bm25 requires a `query` string"));
  std::vector<std::string> properties;
  // The list form wins: when both keys are given, `text_property` is neither read nor
  // type-checked.
  if (const RuntimeValue* p = find(*map, "text_properties")) {
    const auto* list = p->get_if<RuntimeList>();
    if (list == nullptr) {
      return unexpected(procedure_error("search.bm25 `text_properties` must be a list of strings"));
    }
    // An empty list is refused here because a search over no properties would have no text to
    // rank.
    if (list->empty()) {
      return unexpected(procedure_error("search.bm25 `text_properties` must be non-empty"));
    }
    for (const RuntimeValue& e : *list) {
      const auto* s = e.get_if<std::string>();
      if (s == nullptr) {
        return unexpected(procedure_error("search.bm25 `text_properties` must be a list of strings"));
      }
      properties.push_back(*s);
    }
  } else if (const RuntimeValue* p = find(*map, "text_property")) {
    const auto* s = p->get_if<std::string>();
    if (s == nullptr) return unexpected(procedure_error("search.bm25 `text_property` must be a string"));
    properties.push_back(*s);
  } else {
    return unexpected(procedure_error(
        "search.bm25 requires `text_property` (string) or `text_properties` (list)"));
  }
  // Without `k` the optional stays empty and the scan in full_text_search returns every hit. The
  // vector procedure differs, as it falls back to 10.
  std::optional<uint64_t> k;
  if (const RuntimeValue* kv = find(*map, "k")) {
    k = KORVEL_TRY(walker::non_negative_integer(*kv, "search.bm25 `k` must be a non-negative integer"));
  }
  const std::vector<TextHit> hits =
      KORVEL_TRY(walker::full_text_search(ctx, *label, std::move(properties), *query, k));
  ValueRows rows;
  for (size_t start = 0; start < hits.size(); start += kHitLookupChunk) {
    // Checked once per batch, so a long hit list can run past its deadline by about one batch of
    // lookups.
    KORVEL_TRY(limits::deadline_ok(ctx.read));
    const size_t end = std::min(hits.size(), start + kHitLookupChunk);
    std::vector<NodeId> ids;
    ids.reserve(end - start);
    for (size_t i = start; i < end; ++i) ids.push_back(hits[i].node_id);
    // Only what the rest of the query reads of the hits is decoded.
    auto found = ctx.usage.search_node_properties
                     ? KORVEL_TRY(walker::batch_lookup_nodes_projected(ctx, *label, ids,
                                                                       *ctx.usage.search_node_properties))
                     : KORVEL_TRY(walker::batch_lookup_nodes(ctx, *label, ids));
    for (size_t i = start; i < end; ++i) {
      // `found` is parallel to `ids`, not to `hits`, so the batch start is subtracted: hit 300
      // lies in the batch starting at 256 and is found[44].
      auto& record = found[i - start];
      // A hit whose node wasn't found gives no row, so the call can return fewer rows than there
      // were hits. The remaining rows keep their relative order.
      if (!record) continue;
      rows.push_back(node_and_score(RuntimeValue(value::property_map_to_runtime(std::move(*record))),
                                    RuntimeValue(hits[i].score)));
    }
  }
  return walker::project_yield_columns("search.bm25", {"node", "score"}, std::move(rows), yields);
}

// Reduces named rows to the two-column form that project_yield_columns is given. The keys must
// equal the `variable` and `score_alias` set in the request, otherwise every row would get default
// values. `found` is taken by value so that the nodes can be moved out of it.
ValueRows node_score_rows(Rows found) {
  ValueRows rows;
  rows.reserve(found.size());
  for (Row& row : found) {
    auto n = row.find("node");
    auto s = row.find("score");
    rows.push_back(node_and_score(n == row.end() ? RuntimeValue() : std::move(n->second),
                                  s == row.end() ? RuntimeValue() : std::move(s->second)));
  }
  return rows;
}

// Builds a VectorSourceRequest from one options map and runs it. Checks go in a fixed order, keys,
// label, property, query, k, ef, metric, filter, so the first faulty one decides the message.
Result<std::vector<Row>, QueryError> run_vector(const ExecContext& ctx,
                                                const std::vector<cypher::Expr>& args,
                                                const std::vector<plan::YieldItem>& yields) {
  // Held by value for the whole call, since label, property and filter_value are pointers into it.
  const RuntimeMap map = KORVEL_TRY(walker::single_map_argument("search.vector", args, ctx.params));
  KORVEL_TRY(walker::check_option_keys("search.vector", "options", map, kVectorKeys));
  const RuntimeValue* label_value = find(map, "label");
  const auto* label = label_value ? label_value->get_if<std::string>() : nullptr;
  if (label == nullptr) return unexpected(procedure_error("search.vector requires a `label` string"));
  const RuntimeValue* property_value = find(map, "property");
  const auto* property = property_value ? property_value->get_if<std::string>() : nullptr;
  if (property == nullptr) {
    return unexpected(procedure_error("search.vector requires a `property` string"));
  }
  const RuntimeValue* query_value = find(map, "query");
  auto query = query_value ? walker::vector_from_value(*query_value) : std::nullopt;
  // A missing `query` and one that can't be converted to a vector both end here with the same
  // message.
  if (!query) {
    return unexpected(procedure_error("search.vector requires a `query` vector (list or vector())"));
  }
  KORVEL_TRY(walker::check_finite_query(*query, "search.vector `query`"));
  walker::VectorSourceRequest req;
  // The default applies when the key is absent; an explicit `k` replaces it, zero included if the
  // parser lets it through.
  req.k = 10;
  if (const RuntimeValue* kv = find(map, "k")) {
    req.k = KORVEL_TRY(
        walker::non_negative_integer(*kv, "search.vector `k` must be a non-negative integer"));
  }
  if (const RuntimeValue* ef = find(map, "ef")) {
    req.ef = KORVEL_TRY(
        walker::non_negative_integer(*ef, "search.vector `ef` must be a non-negative integer"));
  }
  req.metric = KORVEL_TRY(walker::parse_metric(find(map, "metric")));
  const RuntimeValue* filter_value = find(map, "filter");
  // The parsed expression lives in this local because the request stores just its address. It must
  // outlive the vector_source_rows call below.
  const std::optional<cypher::Expr> filter = KORVEL_TRY(walker::parse_filter_map(filter_value));
  req.terms = walker::filter_posting_terms(filter_value);
  req.filter = filter ? &*filter : nullptr;
  // These two names are the keys node_score_rows looks up, so they have to change together.
  req.variable = "node";
  req.score_alias = "score";
  req.label = *label;
  req.property = *property;
  // The vector is moved out here, so the finiteness check and any other use of `query` must come
  // earlier.
  req.query = RuntimeValue(std::move(*query));
  // Left unset when the usage names no property list. The pointer refers into ctx.usage, which the
  // entry point keeps for the whole call.
  if (ctx.usage.search_node_properties) req.node_properties = &*ctx.usage.search_node_properties;
  return walker::project_yield_columns("search.vector", {"node", "score"},
                                       node_score_rows(KORVEL_TRY(walker::vector_source_rows(ctx, req))),
                                       yields);
}

// The positional counterpart of run_vector: name, k and vector are arguments of their own, and
// label, property and metric come from the index descriptor. All arguments are checked before the
// index is looked up, so a bad vector is reported even when the index name is unknown too.
Result<std::vector<Row>, QueryError> run_query_nodes(const ExecContext& ctx,
                                                     const std::vector<cypher::Expr>& args,
                                                     const std::vector<plan::YieldItem>& yields) {
  if (args.size() < 3 || args.size() > 4) {
    return unexpected(procedure_error(
        "db.index.vector.queryNodes(indexName, k, queryVector [, {ef: \xE2\x80\xA6, filter: "
        "{\xE2\x80\xA6}}])"));
  }
  RuntimeValue name_value = KORVEL_TRY(walker::evaluate_argument(args[0], ctx.params));
  const auto* name = name_value.get_if<std::string>();
  if (name == nullptr) return unexpected(procedure_error("queryNodes `indexName` must be a string"));
  walker::VectorSourceRequest req;
  RuntimeValue k_value = KORVEL_TRY(walker::evaluate_argument(args[1], ctx.params));
  req.k = KORVEL_TRY(
      walker::non_negative_integer(k_value, "queryNodes `k` must be a non-negative integer"));
  RuntimeValue query_value = KORVEL_TRY(walker::evaluate_argument(args[2], ctx.params));
  auto query = walker::vector_from_value(query_value);
  if (!query) return unexpected(procedure_error("queryNodes `queryVector` must be a list or vector()"));
  KORVEL_TRY(walker::check_finite_query(*query, "queryNodes `queryVector`"));
  // These three are declared outside the block because the request keeps pointing at `filter`, and
  // `filter_value` points into `options`; both are still used after the block ends.
  std::optional<cypher::Expr> filter;
  RuntimeValue options;
  const RuntimeValue* filter_value = nullptr;
  if (args.size() == 4) {
    options = KORVEL_TRY(walker::evaluate_argument(args[3], ctx.params));
    const auto* map = options.get_if<RuntimeMap>();
    if (map == nullptr) {
      return unexpected(procedure_error("queryNodes optional fourth argument must be a map"));
    }
    KORVEL_TRY(
        walker::check_option_keys("db.index.vector.queryNodes", "options", *map, kQueryNodesKeys));
    if (const RuntimeValue* ef = find(*map, "ef")) {
      req.ef = KORVEL_TRY(walker::non_negative_integer(
          *ef, "queryNodes option `ef` must be a non-negative integer"));
    }
    filter_value = find(*map, "filter");
    filter = KORVEL_TRY(walker::parse_filter_map(filter_value));
  }
  // The pointer refers to a descriptor in the snapshot's manifest and isn't owned here. The first
  // descriptor with an equal name is taken.
  const VectorIndexDescriptor* index = nullptr;
  for (const VectorIndexDescriptor& d : ctx.snapshot.manifest().vector_indexes) {
    if (d.name == *name) {
      index = &d;
      break;
    }
  }
  if (index == nullptr) return unexpected(procedure_error("no vector index named `" + *name + "`"));
  // With three arguments filter_value is still null here, and so is req.filter.
  req.terms = walker::filter_posting_terms(filter_value);
  req.filter = filter ? &*filter : nullptr;
  req.variable = "node";
  req.score_alias = "score";
  req.label = index->label;
  req.property = index->property;
  req.metric = index->metric;
  req.query = RuntimeValue(std::move(*query));
  if (ctx.usage.search_node_properties) req.node_properties = &*ctx.usage.search_node_properties;
  return walker::project_yield_columns("db.index.vector.queryNodes", {"node", "score"},
                                       node_score_rows(KORVEL_TRY(walker::vector_source_rows(ctx, req))),
                                       yields);
}

// Routes by namespace and then by name, each compared exactly. Each namespace has its own error
// listing what it supports, and those lists need extending along with the branches.
Result<std::vector<Row>, QueryError> dispatch(const std::optional<std::string>& ns,
                                              const std::string& name,
                                              const std::vector<cypher::Expr>& args,
                                              const std::vector<plan::YieldItem>& yields,
                                              const ExecContext& ctx) {
  // A call without a namespace counts as an algorithm, so `wcc` and `algo.wcc` run the same code.
  // Rows that will be bound are requested in the procedure's order.
  if (!ns || *ns == "algo") return algo_table_rows(KORVEL_TRY(run_algorithm(ctx, name, args, true)), yields);
  if (*ns == "search") {
    if (name == "bm25") return run_bm25(ctx, args, yields);
    if (name == "vector") return run_vector(ctx, args, yields);
    if (name == "hybrid") return walker::hybrid_search(ctx, args, yields);
    return unexpected(procedure_error("unknown procedure `search." + name +
                                      "` (supported: search.bm25, search.vector, search.hybrid)"));
  }
  // The dotted namespace arrives as one string and isn't split into parts.
  if (*ns == "db.index.vector") {
    if (name == "queryNodes") return run_query_nodes(ctx, args, yields);
    return unexpected(procedure_error("unknown procedure `db.index.vector." + name +
                                      "` (supported: queryNodes)"));
  }
  return unexpected(procedure_error("unknown procedure namespace `" + *ns +
                                    "` (supported: `algo`, `search`, `db.index.vector`)"));
}

}  // namespace

// Column 0 lives in node_ids, so column c is found at values[c - 1]: for algo.degree, `out_degree`
// is column 2 and is read from values[1]. Neither index is checked; callers pass a column from
// yield_picks and a row below size().
RuntimeValue AlgoTable::value(size_t column, size_t row) const {
  if (column == 0) return id_node(node_ids[row]);
  return std::visit([&](const auto& values) { return RuntimeValue(values[row]); }, this->values[column - 1]);
}

Result<std::vector<Row>, QueryError> algo_table_rows(const AlgoTable& table,
                                                     const std::vector<plan::YieldItem>& yields) {
  // The YIELD items are resolved once, before the loop, to pairs of column index and bound name. A
  // bad item is therefore reported for an empty table too.
  const std::vector<std::pair<size_t, std::string>> picks =
      KORVEL_TRY(walker::yield_picks(table.procedure, table.columns, yields));
  std::vector<Row> out;
  out.reserve(table.size());
  for (size_t r = 0; r < table.size(); ++r) {
    Row row;
    // If two picks share a bound name, the later one replaces the earlier in the row.
    for (const auto& [at, binding] : picks) row.insert_or_assign(binding, table.value(at, r));
    out.push_back(std::move(row));
  }
  return out;
}

// Stops at the table, leaving YIELD to the caller. A default VariableUsage will do, as
// run_algorithm reads no search property list from it.
Result<AlgoTable, QueryError> execute_algo_procedure(const std::string& name,
                                                     const std::vector<cypher::Expr>& args,
                                                     const Snapshot& snapshot,
                                                     const QueryParams& params,
                                                     const ReadContext* read, bool ordered) {
  const VariableUsage usage;
  const ExecContext ctx{snapshot, params, usage, read};
  // Only allocation failure is caught; other exceptions pass on to the caller.
  try {
    return run_algorithm(ctx, name, args, ordered);
  } catch (const std::bad_alloc&) {
    return unexpected(QueryError::runtime("procedure `algo." + name + "` ran out of memory"));
  }
}

Result<std::vector<Row>, QueryError> execute_procedure(
    const std::optional<std::string>& procedure_namespace, const std::string& name,
    const std::vector<cypher::Expr>& args, const std::vector<plan::YieldItem>& yields,
    const Snapshot& snapshot, const QueryParams& params, const ReadContext* read,
    const std::optional<std::vector<std::string>>& node_properties) {
  // Carries the property list down to the searches. An unset list makes run_bm25 decode whole
  // nodes, whereas a set but empty one still selects the projected lookup.
  VariableUsage usage;
  usage.search_node_properties = node_properties;
  const ExecContext ctx{snapshot, params, usage, read};
  try {
    return dispatch(procedure_namespace, name, args, yields, ctx);
  } catch (const std::bad_alloc&) {
    // A projection or working state beyond memory ends this call only.
    const std::string full = procedure_namespace ? *procedure_namespace + "." + name : "algo." + name;
    return unexpected(QueryError::runtime("procedure `" + full + "` ran out of memory"));
  }
}

}  // namespace korvel
