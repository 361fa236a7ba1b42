/*
 * Turns the arguments of algorithm calls into typed options and answers malformed input with a
 * procedure error. The parsers other than shortest_path_options get their map from algorithm_map,
 * which evaluates the argument and checks its keys, and then overwrite a default only where a key
 * is present. shortest_path_options handles its argument itself because it cannot do without one.
 * parse_projection_options works on a map that is already evaluated and does not check for unknown
 * keys. check_fast_rp_size stands apart because it needs a node count, which the options do not
 * carry.
 */
#include "korvel/query/procedures/algo_options.h"

#include "korvel/query/procedures/procedure_args.h"

namespace korvel::walker {
namespace {

// Each algorithm's own keys, in reading order.
constexpr std::string_view kPageRankKeys[] = {"damping", "max_iterations", "tolerance"};
// A key that a parser below reads must also stand in its list here, or a call using it is refused
// before the parser sees the map.
constexpr std::string_view kLabelPropagationKeys[] = {"max_iterations"};
constexpr std::string_view kLouvainKeys[] = {"max_levels", "max_iterations", "tolerance"};
constexpr std::string_view kShortestPathKeys[] = {"source", "weighted"};
constexpr std::string_view kFastRpKeys[] = {"dimension", "normalization_strength", "seed",
                                            "iterations", "iteration_weights"};

// Only the projection's keys and the algorithm's own may stand in its map.
Result<void, QueryError> check_algorithm_keys(const std::string& name, const RuntimeMap& map,
                                              std::span<const std::string_view> own) {
  // Projection keys are accepted although the algorithm parsers do not read them;
  // parse_projection_options is what interprets such keys.
  std::vector<std::string_view> accepted(std::begin(kProjectionKeys), std::end(kProjectionKeys));
  accepted.insert(accepted.end(), own.begin(), own.end());
  return check_option_keys("algo." + name, "options", map, accepted);
}

// The one map argument of an algorithm (none without an argument).
Result<std::optional<RuntimeMap>, QueryError> algorithm_map(
    const std::string& name, const std::vector<cypher::Expr>& args, const QueryParams& params,
    const std::string& example, std::span<const std::string_view> own) {
  // A missing argument is not an error: the empty optional tells the caller to return its
  // defaults. An explicit empty map gives a set optional in which every lookup comes back absent.
  if (args.empty()) return std::optional<RuntimeMap>{};
  if (args.size() > 1) {
    return unexpected(procedure_error("algo." + name + " takes at most one (map) argument"));
  }
  RuntimeValue v = KORVEL_TRY(evaluate_argument(args[0], params));
  auto* map = v.get_if<RuntimeMap>();
  if (map == nullptr) {
    return unexpected(
        procedure_error("algo." + name + " expects a single map argument, e.g. " + example));
  }
  KORVEL_TRY(check_algorithm_keys(name, *map, own));
  // The map is moved out of the local `v` rather than copied, so the key check has to run before
  // this line.
  return std::optional<RuntimeMap>(std::move(*map));
}

// Returns nullptr for an absent key. The pointer refers into `map` and holds only as long as that
// map lives unchanged. A key whose value is Null is still found, so `number` rejects it instead of
// falling back to the default.
const RuntimeValue* find(const RuntimeMap& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// Has three outcomes: an absent key gives an empty optional, an integer or double gives a double,
// and anything else is an error with the caller's message. Integers are widened, so {damping: 1}
// means the same as {damping: 1.0}.
Result<std::optional<double>, QueryError> number(const RuntimeMap& map, const char* key,
                                                 const std::string& message) {
  const RuntimeValue* v = find(map, key);
  if (v == nullptr) return std::optional<double>{};
  if (const auto* i = v->get_if<int64_t>()) return std::optional<double>(static_cast<double>(*i));
  if (const auto* d = v->get_if<double>()) return std::optional<double>(*d);
  return unexpected(procedure_error(message));
}

// Like `number`, but for whole numbers. Zero passes, so a caller that needs at least 1 must test
// for it, as parse_fast_rp_options does for `dimension`.
Result<std::optional<uint64_t>, QueryError> count(const RuntimeMap& map, const char* key,
                                                  const std::string& message) {
  const RuntimeValue* v = find(map, key);
  if (v == nullptr) return std::optional<uint64_t>{};
  return std::optional<uint64_t>(KORVEL_TRY(non_negative_integer(*v, message)));
}

}  // namespace

// One empty result covers a value that is not a list, an empty list and a list with any element
// that is not a string. Callers therefore use a single message for all three.
std::optional<std::vector<std::string>> string_list_option(const RuntimeValue& value) {
  const auto* list = value.get_if<RuntimeList>();
  if (list == nullptr || list->empty()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(list->size());
  for (const RuntimeValue& v : *list) {
    const auto* s = v.get_if<std::string>();
    if (s == nullptr) return std::nullopt;
    out.push_back(*s);
  }
  return out;
}

Result<ProjectionOptions, QueryError> parse_projection_options(const RuntimeMap& map) {
  ProjectionOptions out;
  if (const RuntimeValue* v = find(map, "labels")) {
    // The key is known to be present here, so an empty optional means a bad value, not a missing
    // one. The error return below keeps the cleared field from reaching a caller.
    out.labels = string_list_option(*v);
    if (!out.labels) {
      return unexpected(procedure_error("algo projection `labels` must be a non-empty list of strings"));
    }
  }
  if (const RuntimeValue* v = find(map, "edge_types")) {
    out.edge_types = string_list_option(*v);
    if (!out.edge_types) {
      return unexpected(
          procedure_error("algo projection `edge_types` must be a non-empty list of strings"));
    }
  }
  if (const RuntimeValue* v = find(map, "direction")) {
    const auto* s = v->get_if<std::string>();
    // Lowercasing makes the match ignore case, so 'Reverse' works. A value that is not a string
    // leaves `s` null, fails each comparison and ends in the error branch.
    const std::string d = s ? ascii_lower(*s) : std::string();
    if (s != nullptr && d == "natural") {
      out.direction = algo::ProjectionDirection::Natural;
    } else if (s != nullptr && d == "reverse") {
      out.direction = algo::ProjectionDirection::Reverse;
    } else if (s != nullptr && d == "undirected") {
      out.direction = algo::ProjectionDirection::Undirected;
    } else {
      return unexpected(procedure_error(
          "algo projection `direction` must be 'natural', 'reverse', or 'undirected'"));
    }
  }
  return out;
}

Result<algo::PageRankOptions, QueryError> parse_pagerank_options(
    const std::vector<cypher::Expr>& args, const QueryParams& params) {
  // Starts from the struct's own defaults, which are returned unchanged when the call has no
  // argument.
  algo::PageRankOptions out;
  auto map = KORVEL_TRY(algorithm_map("pagerank", args, params, "{damping: 0.9}", kPageRankKeys));
  if (!map) return out;
  // The condition tests whether the key was given, not whether its value is nonzero, so {damping:
  // 0} does store 0.0.
  if (auto d = KORVEL_TRY(number(*map, "damping", "algo.pagerank `damping` must be a number"))) {
    out.damping = *d;
  }
  if (auto m = KORVEL_TRY(count(*map, "max_iterations",
                                "algo.pagerank `max_iterations` must be a non-negative integer"))) {
    out.max_iterations = *m;
  }
  if (auto t = KORVEL_TRY(number(*map, "tolerance", "algo.pagerank `tolerance` must be a number"))) {
    out.tolerance = *t;
  }
  return out;
}

Result<uint64_t, QueryError> parse_label_propagation_options(const std::vector<cypher::Expr>& args,
                                                             const QueryParams& params) {
  auto map =
      KORVEL_TRY(algorithm_map("label_propagation", args, params, "{max_iterations: 20}",
                               kLabelPropagationKeys));
  // The default of 10 is needed twice, here for a call without a map and below for a map without
  // the key; change both together. An explicit 0 is kept, since value_or only replaces an absent
  // value.
  if (!map) return uint64_t{10};
  auto m = KORVEL_TRY(
      count(*map, "max_iterations",
            "algo.label_propagation `max_iterations` must be a non-negative integer"));
  return m.value_or(10);
}

Result<algo::LouvainOptions, QueryError> parse_louvain_options(
    const std::vector<cypher::Expr>& args, const QueryParams& params) {
  algo::LouvainOptions out;
  auto map = KORVEL_TRY(algorithm_map("louvain", args, params, "{max_levels: 5}", kLouvainKeys));
  if (!map) return out;
  // The three keys are independent: {max_levels: 5} changes the levels and leaves the other two at
  // their defaults.
  if (auto l = KORVEL_TRY(
          count(*map, "max_levels", "algo.louvain `max_levels` must be a non-negative integer"))) {
    out.max_levels = *l;
  }
  if (auto m = KORVEL_TRY(count(*map, "max_iterations",
                                "algo.louvain `max_iterations` must be a non-negative integer"))) {
    out.max_iterations = *m;
  }
  if (auto t = KORVEL_TRY(number(*map, "tolerance", "algo.louvain `tolerance` must be a number"))) {
    out.tolerance = *t;
  }
  return out;
}

Result<ShortestPathOptions, QueryError> shortest_path_options(const std::vector<cypher::Expr>& args,
                                                              const QueryParams& params) {
  // No argument is an error here, unlike in algorithm_map, because `source` has no default to fall
  // back on.
  if (args.size() != 1) {
    return unexpected(procedure_error(
        "algo.shortest_path requires one map argument with a `source`, e.g. {source: \"<uuid>\"}"));
  }
  RuntimeValue v = KORVEL_TRY(evaluate_argument(args[0], params));
  // Points into `v`, which lives until the function returns, so `source` and `w` below stay valid.
  const auto* map = v.get_if<RuntimeMap>();
  if (map == nullptr) {
    return unexpected(procedure_error(
        "algo.shortest_path expects a single map argument, e.g. {source: \"<uuid>\"}"));
  }
  KORVEL_TRY(check_algorithm_keys("shortest_path", *map, kShortestPathKeys));
  ShortestPathOptions out;
  const RuntimeValue* source = find(*map, "source");
  if (source == nullptr) {
    return unexpected(
        procedure_error("algo.shortest_path requires a `source` (node-id string or node)"));
  }
  // A string must parse as a node id, while a node value supplies its id directly. Whether such a
  // node exists in the graph is not looked up here.
  if (const auto* s = source->get_if<std::string>()) {
    auto id = parse_node_id(*s);
    if (!id) {
      return unexpected(
          procedure_error("algo.shortest_path `source` is not a valid node id: " + *s));
    }
    out.source = *id;
  } else if (const auto* n = source->get_if<NodeValue>()) {
    out.source = n->id;
  } else {
    return unexpected(
        procedure_error("algo.shortest_path `source` must be a node-id string or a node"));
  }
  // Only a real boolean is taken; 1 or 'true' is an error. Without the key the struct's default
  // stands.
  if (const RuntimeValue* w = find(*map, "weighted")) {
    const auto* b = w->get_if<bool>();
    if (b == nullptr) {
      return unexpected(procedure_error("algo.shortest_path `weighted` must be a boolean"));
    }
    out.weighted = *b;
  }
  return out;
}

Result<algo::FastRpOptions, QueryError> parse_fast_rp_options(const std::vector<cypher::Expr>& args,
                                                              const QueryParams& params) {
  algo::FastRpOptions out;
  auto map = KORVEL_TRY(algorithm_map("fastRP", args, params, "{dimension: 256}", kFastRpKeys));
  if (!map) return out;
  if (auto d = KORVEL_TRY(
          count(*map, "dimension", "algo.fastRP `dimension` must be a non-negative integer"))) {
    out.dimension = *d;
  }
  if (auto s = KORVEL_TRY(number(*map, "normalization_strength",
                                 "algo.fastRP `normalization_strength` must be a number"))) {
    out.normalization_strength = static_cast<float>(*s);
  }
  if (auto s = KORVEL_TRY(
          count(*map, "seed", "algo.fastRP `seed` must be a non-negative integer"))) {
    out.seed = *s;
  }
  if (auto k = KORVEL_TRY(
          count(*map, "iterations", "algo.fastRP `iterations` must be a non-negative integer"))) {
    // Checked before the list is built: the count sizes an allocation.
    if (*k > kFastRpMaxIterations) {
      return unexpected(procedure_error("algo.fastRP `iterations` must be at most " +
                                        std::to_string(kFastRpMaxIterations)));
    }
    // Fills the same field that `iteration_weights` sets, so the order of these two blocks decides
    // which one wins.
    out.iteration_weights = algo::fast_rp_weights_from_iterations(*k);
  }
  // Read after `iterations`, so an explicit list replaces the generated weights: {iterations: 3,
  // iteration_weights: [1, 2]} ends with 1.0 and 2.0. An `iterations` value above its limit still
  // fails the call, even when a list is given too.
  if (const RuntimeValue* w = find(*map, "iteration_weights")) {
    const auto* list = w->get_if<RuntimeList>();
    if (list == nullptr) {
      return unexpected(procedure_error("algo.fastRP `iteration_weights` must be a list of numbers"));
    }
    std::vector<float> weights;
    weights.reserve(list->size());
    for (const RuntimeValue& e : *list) {
      if (const auto* i = e.get_if<int64_t>()) {
        // Goes through double so that an integer and the equal double value end up as the same
        // float.
        weights.push_back(static_cast<float>(static_cast<double>(*i)));
      } else if (const auto* d = e.get_if<double>()) {
        weights.push_back(static_cast<float>(*d));
      } else {
        return unexpected(
            procedure_error("algo.fastRP `iteration_weights` must be a list of numbers"));
      }
    }
    if (weights.empty()) {
      return unexpected(procedure_error("algo.fastRP `iteration_weights` must be non-empty"));
    }
    // The list may be one entry longer than the highest accepted `iterations` value.
    if (weights.size() > kFastRpMaxIterations + 1) {
      return unexpected(procedure_error("algo.fastRP `iteration_weights` must hold at most " +
                                        std::to_string(kFastRpMaxIterations + 1) + " weights"));
    }
    out.iteration_weights = std::move(weights);
  }
  // Tested once all keys are read, so a map that leaves out `dimension` has the default checked as
  // well. A call without an argument has already returned above.
  if (out.dimension == 0) return unexpected(procedure_error("algo.fastRP `dimension` must be >= 1"));
  if (out.dimension > kFastRpMaxDimension) {
    return unexpected(procedure_error("algo.fastRP `dimension` must be at most " +
                                      std::to_string(kFastRpMaxDimension)));
  }
  return out;
}

Result<void, QueryError> check_fast_rp_size(uint64_t nodes, uint64_t dimension) {
  // Three vectors per node: current, next and the embedding.
  uint64_t floats = 0;
  // The limit is compared only if both products fit in 64 bits. Without the overflow checks, 2^40
  // nodes with dimension 2^24 would wrap to 0 and pass. As a normal case, 1000 nodes with
  // dimension 256 give 256000, times 3 is 768000 floats. Zero nodes always pass.
  if (__builtin_mul_overflow(nodes, dimension, &floats) ||
      __builtin_mul_overflow(floats, uint64_t{3}, &floats) || floats > kFastRpMaxFloats) {
    return unexpected(procedure_error(
        "algo.fastRP `dimension` " + std::to_string(dimension) + " is too large for " +
        std::to_string(nodes) + " nodes (at most " + std::to_string(kFastRpMaxFloats) +
        " floats in all)"));
  }
  return {};
}

}  // namespace korvel::walker
