// Random graphs (labels, self-loops, tombstones, several commits) and random
// read queries from a few shapes, chains whose relationships share types
// among them; the walker and the factorised executor must both give the
// rows a reference evaluator computes over plain maps.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <set>

#include "korvel/query/eval/ordering.h"
#include "korvel/query/exec/walker/order.h"
#include "query_table.h"

namespace korvel::exec_testing {
namespace {

// An empty optional is a property the node lacks, which the queries read as null.
struct RefNode {
  std::set<std::string> labels;
  std::optional<int64_t> x;
  std::optional<std::string> y;
};
using RefNodes = std::map<uint64_t, RefNode>;
using EdgeKey = std::tuple<std::string, uint64_t, uint64_t>;
// Edges may name ids that are gone from nodes, so each evaluator looks the far node up and drops
// the hop when it is missing.
struct RefGraph {
  RefNodes nodes;
  std::set<EdgeKey> edges;
};
const char* kTypes[] = {"R", "S"};

const char* kLabels[] = {"A", "B", "C"};

RuntimeValue opt_x(const RefNode& n) { return n.x ? RuntimeValue(*n.x) : RuntimeValue{}; }
RuntimeValue opt_y(const RefNode& n) { return n.y ? RuntimeValue(*n.y) : RuntimeValue{}; }

// One random stream feeds both the graphs and the queries. Adding, removing or reordering a single
// draw therefore changes every case after it, even under the fixed seed.
struct Generator {
  std::mt19937_64 rng;
  // Yields 0 to n - 1, and n must not be zero, hence the emptiness tests before the tombstone
  // draws. Plain modulo is used because the standard distributions may give different numbers in
  // different libraries.
  uint64_t pick(uint64_t n) { return rng() % n; }

  // Applies each change to the real graph and to the mirror in the same order, so that after the
  // last batch both describe the same data.
  RefGraph build(QueryGraph& graph) {
    RefGraph ref;
    const uint64_t n = 1 + pick(12);
    const int batches = 1 + static_cast<int>(pick(3));
    for (int b = 0; b < batches; ++b) {
      std::vector<NodeSpec> nodes;
      for (uint64_t i = 1; i <= n; ++i) {
        // Batch 0 writes every id from 1 to n, and later batches rewrite about half of them. The
        // draw comes first in the test, so batch 0 uses up random numbers here too.
        if (pick(2) && b > 0) continue;
        RefNode node;
        for (const char* l : kLabels)
          if (pick(3) == 0) node.labels.insert(l);
        // Only the values 0 to 4 occur, so that equal keys, ties and join partners are common even
        // in graphs of a dozen nodes.
        if (pick(4)) node.x = static_cast<int64_t>(pick(5));
        if (pick(4)) node.y = std::string(1, static_cast<char>('p' + pick(4)));
        PropertyMap props;
        if (node.x) props.emplace("x", PropertyValue(*node.x));
        if (node.y) props.emplace("y", PropertyValue(*node.y));
        nodes.push_back(NodeSpec{i, {node.labels.begin(), node.labels.end()}, std::move(props)});
        // A rewrite replaces labels and properties as a whole and brings a tombstoned id back to
        // life. The move has to come after the NodeSpec has copied the labels.
        ref.nodes[i] = std::move(node);
      }
      std::vector<EdgeSpec> edges;
      const uint64_t m = pick(2 * n + 1);
      for (uint64_t k = 0; k < m; ++k) {
        std::string type = kTypes[pick(2)];
        // One edge in five is made a self-loop, and others become one by chance: with n = 4 that
        // is 1/5 + 4/5 * 1/4, or two in five.
        uint64_t from = 1 + pick(n), to = pick(5) == 0 ? from : 1 + pick(n);
        edges.push_back(EdgeSpec{type, from, to, {}});
        // The set swallows a repeated draw, so the results agree only if the graph also takes
        // type, source and target as the identity of an edge.
        ref.edges.insert({type, from, to});
      }
      graph.add(nodes, edges);
      if (pick(3) == 0 && !ref.nodes.empty()) {
        // Edges of a tombstoned node stay behind, dangling.
        auto it = std::next(ref.nodes.begin(), static_cast<long>(pick(ref.nodes.size())));
        graph.tombstone(it->first);
        // Only the node leaves the mirror. If a later batch adds the id again, its surviving edges
        // count once more.
        ref.nodes.erase(it);
      }
      if (pick(3) == 0 && !ref.edges.empty()) {
        auto it = std::next(ref.edges.begin(), static_cast<long>(pick(ref.edges.size())));
        // The key is read through the iterator, so this call must come before the erase that
        // invalidates it.
        graph.tombstone_edge(std::get<0>(*it), std::get<1>(*it), std::get<2>(*it));
        ref.edges.erase(it);
      }
      // Later batches then shadow and tombstone what the SSTs hold.
      if (b == 0 && pick(2) == 0) graph.flush();
    }
    return ref;
  }

  // Three draws in four name a label and the fourth gives none, which matches every node.
  std::optional<std::string> label() {
    uint64_t k = pick(4);
    return k == 3 ? std::nullopt : std::optional<std::string>(kLabels[k]);
  }
};

bool has(const RefNode& n, const std::optional<std::string>& label) {
  return !label || n.labels.contains(*label);
}

std::string pattern(const char* var, const std::optional<std::string>& label) {
  return std::string("(") + var + (label ? ":" + *label : "") + ")";
}

Row row_of(std::initializer_list<std::pair<const std::string, RuntimeValue>> items) {
  return Row(items);
}

// x <op> c under the query language's null rule: null drops the row.
bool holds(const std::optional<int64_t>& x, int op, int64_t c) {
  if (!x) return false;
  switch (op) {
    case 0: return *x == c;
    case 1: return *x < c;
    default: return *x >= c;
  }
}
// holds() switches on the index into this list, with 2 falling to its default, so the order here
// and the cases there must change together.
const char* kOps[] = {"=", "<", ">="};

// The ordered flag goes to rows_text and to both runners alike, so that expected and actual rows
// are rendered under the same rule.
struct Case {
  std::string query;
  Rows expected;
  bool ordered = false;
};

Case scan_case(Generator& g, const RefGraph& ref) {
  auto label = g.label();
  int op = static_cast<int>(g.pick(3));
  int64_t c = static_cast<int64_t>(g.pick(5));
  bool where = g.pick(2);
  bool order = g.pick(2);
  uint64_t skip = g.pick(3), limit = g.pick(6);
  // SKIP and LIMIT come only with ORDER BY, because without an order the query does not determine
  // which rows survive the cut.
  bool cut = order && g.pick(2);
  Case out;
  out.query = "MATCH " + pattern("n", label) +
              (where ? " WHERE n.x " + std::string(kOps[op]) + " " + std::to_string(c) : "") +
              " RETURN n.x AS x, n.y AS y";
  // The map is walked in ascending id, which is the base order that the stable sort below keeps
  // for ties.
  for (const auto& [id, n] : ref.nodes)
    if (has(n, label) && (!where || holds(n.x, op, c)))
      out.expected.push_back(row_of({{"x", opt_x(n)}, {"y", opt_y(n)}}));
  if (order) {
    bool desc = g.pick(2);
    // Sorting on the node's properties rather than the aliases puts the
    // top-N straight over the scan.
    const bool on_node = g.pick(2);
    // Sorting on x alone leaves y to be read after the ranking (ties keep
    // the scan's id order).
    const bool x_only = on_node && g.pick(2);
    out.query += std::string(on_node ? " ORDER BY n.x" : " ORDER BY x") + (desc ? " DESC" : "") +
                 (x_only ? "" : on_node ? ", n.y" : ", y");
    std::vector<plan::SortKey> keys;
    auto sorted = out.expected;
    // The sort must be stable: with x alone as the key, nodes with equal x have to stay in id
    // order. DESC applies to x only, while y is ascending in both the query text and this
    // comparison.
    std::stable_sort(sorted.begin(), sorted.end(), [desc, x_only](const Row& a, const Row& b) {
      auto key = [](const Row& r, const char* k) { return r.at(k); };
      SortKeys ka{key(a, "x"), key(a, "y")}, kb{key(b, "x"), key(b, "y")};
      if (x_only) {
        ka.pop_back();
        kb.pop_back();
      }
      return compare_sort_keys(ka, kb, {desc, false}) == SortOrder::Less;
    });
    out.expected = std::move(sorted);
    out.ordered = true;
    if (cut) {
      out.query += " SKIP " + std::to_string(skip) + " LIMIT " + std::to_string(limit);
      Rows window;
      // Since i starts at skip, the subtraction cannot wrap. With 5 rows, SKIP 2 LIMIT 2 keeps the
      // rows at 2 and 3, then stops at 4 because 4 - 2 is not below 2. A skip past the end gives
      // no rows.
      for (uint64_t i = skip; i < out.expected.size() && i - skip < limit; ++i)
        window.push_back(out.expected[i]);
      out.expected = std::move(window);
    }
  }
  return out;
}

Case group_case(Generator& g, const RefGraph& ref) {
  auto label = g.label();
  Case out;
  bool distinct = g.pick(2);
  out.query = "MATCH " + pattern("n", label) +
              (distinct ? " RETURN DISTINCT n.x AS x" : " RETURN n.x AS x, count(*) AS c");
  // Groups are keyed by the encoded sort key of x. Nodes without x share one key, so null forms a
  // group of its own and is counted like any other value.
  std::map<std::string, std::pair<RuntimeValue, int64_t>> groups;
  for (const auto& [id, n] : ref.nodes) {
    if (!has(n, label)) continue;
    std::string key;
    value_sort_key(opt_x(n), key);
    auto& gr = groups[key];
    gr.first = opt_x(n);
    ++gr.second;
  }
  for (auto& [k, gr] : groups)
    out.expected.push_back(distinct ? row_of({{"x", gr.first}})
                                    : row_of({{"x", gr.first}, {"c", RuntimeValue(gr.second)}}));
  return out;
}

// DISTINCT and collect above ORDER BY, with and without SKIP and LIMIT:
// the sort's order must survive the de-duplication and the aggregation.
Case sorted_distinct_case(Generator& g, const RefGraph& ref) {
  auto label = g.label();
  const bool desc = g.pick(2);
  const bool cut = g.pick(2);
  const uint64_t skip = g.pick(3), limit = g.pick(4);
  // The key names the column or repeats the projected expression.
  const std::string key = std::string(g.pick(2) ? "x" : "n.x") + (desc ? " DESC" : "");
  const std::string window =
      cut ? " SKIP " + std::to_string(skip) + " LIMIT " + std::to_string(limit) : "";
  std::vector<RuntimeValue> values;
  std::set<std::string> seen;
  for (const auto& [id, n] : ref.nodes) {
    if (!has(n, label)) continue;
    std::string k;
    value_sort_key(opt_x(n), k);
    // Only the first node with a given x adds a value, and null is kept once as a value too.
    if (seen.insert(k).second) values.push_back(opt_x(n));
  }
  std::stable_sort(values.begin(), values.end(),
                   [desc](const RuntimeValue& a, const RuntimeValue& b) {
                     return compare_sort_keys({a}, {b}, {desc}) == SortOrder::Less;
                   });
  // The window is cut after the duplicates are gone. For x values 1, 1, 3 with SKIP 1 LIMIT 1 the
  // distinct list is 1, 3 and the result is 3, whereas cutting the raw rows would leave 1.
  if (cut) {
    std::vector<RuntimeValue> kept;
    for (uint64_t i = skip; i < values.size() && i - skip < limit; ++i) kept.push_back(values[i]);
    values = std::move(kept);
  }
  Case out;
  out.ordered = true;
  if (g.pick(2)) {
    out.query =
        "MATCH " + pattern("n", label) + " RETURN DISTINCT n.x AS x ORDER BY " + key + window;
    for (const RuntimeValue& v : values) out.expected.push_back(row_of({{"x", v}}));
    return out;
  }
  out.query = "MATCH " + pattern("n", label) + " WITH DISTINCT n.x AS x ORDER BY " + key + window +
              " RETURN collect(x) AS l";
  RuntimeList list;
  // collect leaves nulls out, but only after the window was cut, so a null still uses up one of
  // the LIMIT places. An empty list still makes one row.
  for (const RuntimeValue& v : values)
    if (!v.is_null()) list.push_back(v);
  out.expected.push_back(row_of({{"l", RuntimeValue(std::move(list))}}));
  return out;
}

// Without a grouping key the query gives exactly one row even if no node matches: both counts and
// the sum are 0, while min and max are null.
Case totals_case(Generator& g, const RefGraph& ref) {
  auto label = g.label();
  Case out;
  out.query = "MATCH " + pattern("n", label) +
              " RETURN count(*) AS c, count(n.x) AS cx, sum(n.x) AS s, min(n.x) AS lo, max(n.x) AS hi";
  int64_t c = 0, cx = 0, s = 0;
  std::optional<int64_t> lo, hi;
  for (const auto& [id, n] : ref.nodes) {
    if (!has(n, label)) continue;
    ++c;
    // A node without x counts for count(*) alone and must not touch the other four aggregates.
    if (!n.x) continue;
    ++cx;
    s += *n.x;
    lo = lo ? std::min(*lo, *n.x) : *n.x;
    hi = hi ? std::max(*hi, *n.x) : *n.x;
  }
  out.expected.push_back(row_of({{"c", RuntimeValue(c)},
                                 {"cx", RuntimeValue(cx)},
                                 {"s", RuntimeValue(s)},
                                 {"lo", lo ? RuntimeValue(*lo) : RuntimeValue{}},
                                 {"hi", hi ? RuntimeValue(*hi) : RuntimeValue{}}}));
  return out;
}

Case join_case(Generator& g, const RefGraph& ref) {
  auto la = g.label(), lb = g.label();
  bool optional = g.pick(2);
  Case out;
  // The WHERE belongs to the OPTIONAL MATCH in that form, so a failed comparison turns b into null
  // instead of dropping the row of a.
  out.query = "MATCH " + pattern("a", la) + (optional ? " OPTIONAL MATCH " : ", ") +
              pattern("b", lb) + " WHERE b.x = a.x RETURN a.y AS ay, b.y AS bee";
  for (const auto& [ia, a] : ref.nodes) {
    if (!has(a, la)) continue;
    bool any = false;
    for (const auto& [ib, b] : ref.nodes) {
      // Null equals nothing, not even another null, so a node without x finds no partner, itself
      // included. A node that has x does pair with itself if it carries both labels.
      if (!has(b, lb) || !a.x || !b.x || *a.x != *b.x) continue;
      any = true;
      out.expected.push_back(row_of({{"ay", opt_y(a)}, {"bee", opt_y(b)}}));
    }
    if (optional && !any) out.expected.push_back(row_of({{"ay", opt_y(a)}, {"bee", RuntimeValue{}}}));
  }
  return out;
}


// The edges a hop may follow from `node`: per type in list order, outgoing
// then (for both directions) incoming that are not self-loops.
std::vector<std::pair<EdgeKey, uint64_t>> hop_edges(const RefGraph& g, uint64_t node,
                                                    const std::vector<std::string>& types, int dir) {
  // Each entry pairs the edge key, by which walks recognise a reused edge, with the node at the
  // other end. That node may be tombstoned, and callers must check for it.
  std::vector<std::pair<EdgeKey, uint64_t>> out;
  for (const std::string& t : types) {
    for (const EdgeKey& e : g.edges) {
      const auto& [et, s, d] = e;
      if (et != t) continue;
      if (dir != 1 && s == node) out.push_back({e, d});
      if (dir == 1 && d == node) out.push_back({e, s});
      // For dir 2 a self-loop has already been added by the outgoing test above. Without s !=
      // node, the edge 1->1 would be listed twice and double its rows.
      if (dir == 2 && d == node && s != node) out.push_back({e, s});
    }
  }
  return out;
}

// Returns the types a pattern admits and writes the matching query text. Empty text restricts
// nothing, so it has to return all of kTypes.
std::vector<std::string> pick_types(Generator& g, std::string* text) {
  switch (g.pick(4)) {
    case 0: *text = ":R"; return {"R"};
    case 1: *text = ":S"; return {"S"};
    case 2: *text = ":R|S"; return {"R", "S"};
    default: *text = ""; return {"R", "S"};
  }
}

// Uses the same direction codes as hop_edges: 0 outgoing, 1 incoming, 2 both. For example,
// arrow(1, ":R*0..2") gives <-[:R*0..2]-.
std::string arrow(int dir, const std::string& inner) {
  if (dir == 0) return "-[" + inner + "]->";
  if (dir == 1) return "<-[" + inner + "]-";
  return "-[" + inner + "]-";
}

Case hop_case(Generator& g, const RefGraph& ref) {
  auto la = g.label(), lb = g.label();
  std::string tt;
  auto types = pick_types(g, &tt);
  int dir = static_cast<int>(g.pick(3));
  bool optional = g.pick(3) == 0;
  Case out;
  if (optional) {
    out.query = "MATCH " + pattern("a", la) + " OPTIONAL MATCH (a)" + arrow(dir, tt) +
                pattern("b", lb) + " WHERE b.x >= a.x RETURN a.y AS ay, b.y AS bee";
  } else {
    out.query = "MATCH " + pattern("a", la) + arrow(dir, tt) + pattern("b", lb) +
                " RETURN a.y AS ay, b.y AS bee";
  }
  for (const auto& [ia, a] : ref.nodes) {
    if (!has(a, la)) continue;
    bool any = false;
    // Rows are counted per edge, not per neighbour: an R and an S edge between the same two nodes
    // give two rows when both types are admitted.
    for (const auto& [key, far] : hop_edges(ref, ia, types, dir)) {
      auto it = ref.nodes.find(far);
      if (it == ref.nodes.end() || !has(it->second, lb)) continue;
      // This is the WHERE of the optional form. A null on either side fails it, and if every hop
      // fails, the row with a null bee is added below.
      if (optional && !(a.x && it->second.x && *it->second.x >= *a.x)) continue;
      any = true;
      out.expected.push_back(row_of({{"ay", opt_y(a)}, {"bee", opt_y(it->second)}}));
    }
    if (optional && !any) out.expected.push_back(row_of({{"ay", opt_y(a)}, {"bee", RuntimeValue{}}}));
  }
  return out;
}

// Grouped aggregates over one hop read only through the far node: the
// executors fold them per far node rather than per row.
Case agg_hop_case(Generator& g, const RefGraph& ref) {
  auto la = g.label(), lb = g.label();
  std::string tt;
  auto types = pick_types(g, &tt);
  int dir = static_cast<int>(g.pick(3));
  Case out;
  out.query = "MATCH " + pattern("a", la) + arrow(dir, tt) + pattern("b", lb) +
              " RETURN b.y AS y, count(*) AS c, count(b.x) AS cx, sum(b.x) AS s, min(b.x) AS lo, "
              "max(b.x) AS hi, count(DISTINCT b.x) AS d";
  // lo and hi stay empty until the first b with an x, so a group whose nodes all lack x reports
  // null for them and 0 for the sum.
  struct Group {
    RuntimeValue y;
    int64_t c = 0, cx = 0, s = 0;
    std::optional<int64_t> lo, hi;
    std::set<int64_t> d;
  };
  std::map<std::string, Group> groups;
  for (const auto& [ia, a] : ref.nodes) {
    if (!has(a, la)) continue;
    for (const auto& [key, far] : hop_edges(ref, ia, types, dir)) {
      auto it = ref.nodes.find(far);
      if (it == ref.nodes.end() || !has(it->second, lb)) continue;
      const RefNode& b = it->second;
      std::string k;
      value_sort_key(opt_y(b), k);
      Group& gr = groups[k + "|"];
      gr.y = opt_y(b);
      ++gr.c;
      if (!b.x) continue;
      ++gr.cx;
      gr.s += *b.x;
      gr.lo = gr.lo ? std::min(*gr.lo, *b.x) : *b.x;
      gr.hi = gr.hi ? std::max(*gr.hi, *b.x) : *b.x;
      gr.d.insert(*b.x);
    }
  }
  auto opt = [](const std::optional<int64_t>& v) { return v ? RuntimeValue(*v) : RuntimeValue{}; };
  for (auto& [k, gr] : groups)
    out.expected.push_back(row_of({{"y", gr.y},
                                   {"c", RuntimeValue(gr.c)},
                                   {"cx", RuntimeValue(gr.cx)},
                                   {"s", RuntimeValue(gr.s)},
                                   {"lo", opt(gr.lo)},
                                   {"hi", opt(gr.hi)},
                                   {"d", RuntimeValue(static_cast<int64_t>(gr.d.size()))}}));
  // Rows are compared in sequence although the query has no ORDER BY. The expected groups come in
  // the map's key order, so both executors must emit them that way.
  out.ordered = true;
  return out;
}

// Depth-first search over paths that repeat no edge but may revisit nodes. With only the R edges
// 1->2 and 2->1, an outgoing *1..3 from 1 gives two rows, ending at 2 and then at 1; the third
// step would need 1->2 again.
void walk(const RefGraph& ref, uint64_t node, uint32_t depth, uint32_t lo, uint32_t hi,
          const std::vector<std::string>& types, int dir, std::vector<EdgeKey>& used,
          const RefNode& start, const std::optional<std::string>& lb, Rows& out) {
  if (depth == hi) return;
  for (const auto& [key, far] : hop_edges(ref, node, types, dir)) {
    if (std::find(used.begin(), used.end(), key) != used.end()) continue;
    auto it = ref.nodes.find(far);
    if (it == ref.nodes.end()) continue;
    // Paths shorter than lo are walked but not reported, and the label is tested only where a path
    // ends. The zero-length path is the caller's job, hence the minimum of 1 here.
    if (depth + 1 >= std::max<uint32_t>(lo, 1) && has(it->second, lb))
      out.push_back(row_of({{"ay", opt_y(start)}, {"bee", opt_y(it->second)}}));
    used.push_back(key);
    walk(ref, far, depth + 1, lo, hi, types, dir, used, start, lb, out);
    // Taking the edge off again frees it for sibling paths; it is barred only below this step.
    used.pop_back();
  }
}

Case var_length_case(Generator& g, const RefGraph& ref) {
  auto la = g.label(), lb = g.label();
  std::string tt;
  auto types = pick_types(g, &tt);
  int dir = static_cast<int>(g.pick(3));
  // lo is 0 to 2 and hi is lo to lo + 2, so the range is never reversed but may be *0..0, for
  // which only the zero-length row remains.
  uint32_t lo = static_cast<uint32_t>(g.pick(3)), hi = lo + static_cast<uint32_t>(g.pick(3));
  Case out;
  out.query = "MATCH " + pattern("a", la) +
              arrow(dir, tt + "*" + std::to_string(lo) + ".." + std::to_string(hi)) +
              pattern("b", lb) + " RETURN a.y AS ay, b.y AS bee";
  for (const auto& [ia, a] : ref.nodes) {
    if (!has(a, la)) continue;
    // On a zero-length path a is also b, so it must carry the second label as well.
    if (lo == 0 && has(a, lb)) out.expected.push_back(row_of({{"ay", opt_y(a)}, {"bee", opt_y(a)}}));
    std::vector<EdgeKey> used;
    walk(ref, ia, 0, lo, hi, types, dir, used, a, lb, out.expected);
  }
  return out;
}

// Two or three relationships, fixed or variable-length, whose types may
// overlap: no edge twice in one MATCH, while a chain split over two MATCH
// clauses may reuse one.
struct ChainRel {
  std::vector<std::string> types;
  std::string text;
  int dir = 0;
  bool var = false;
  uint32_t lo = 1, hi = 1;
};

// Evaluates a chain by mutual recursion: at() emits a row or moves on to relationship i, step()
// handles its zero-length form, and walk_from() follows edges and calls at() for each length that
// qualifies. There must be one more label than relationships, and start and out must be set before
// the first call.
struct Chain {
  const RefGraph& ref;
  const std::vector<ChainRel>& rels;
  const std::vector<std::optional<std::string>>& labels;  // per node position
  size_t split;                                           // first rel of the second clause
  const RefNode* start = nullptr;
  Rows* out = nullptr;

  void at(size_t i, uint64_t node, std::vector<EdgeKey>& used) {
    // This test comes before the split test, so a split equal to the number of relationships means
    // a single clause.
    if (i == rels.size()) {
      out->push_back(row_of({{"ay", opt_y(*start)}, {"bee", opt_y(ref.nodes.at(node))}}));
      return;
    }
    if (i == split) {
      // The second clause begins with no edges used. Over one R edge 1->2, an undirected two-hop
      // chain from 1 may return to 1 when split after the first hop, but gives no row inside one
      // MATCH.
      std::vector<EdgeKey> fresh;
      return step(i, node, fresh);
    }
    step(i, node, used);
  }

  void step(size_t i, uint64_t node, std::vector<EdgeKey>& used) {
    const ChainRel& r = rels[i];
    // Taking no edge leaves the walk on the same node, which then has to satisfy the next
    // position's label too.
    if (r.var && r.lo == 0 && has(ref.nodes.at(node), labels[i + 1])) at(i + 1, node, used);
    walk_from(i, node, 0, used);
  }

  void walk_from(size_t i, uint64_t node, uint32_t depth, std::vector<EdgeKey>& used) {
    const ChainRel& r = rels[i];
    if (depth == r.hi) return;
    for (const auto& [key, far] : hop_edges(ref, node, r.types, r.dir)) {
      if (std::find(used.begin(), used.end(), key) != used.end()) continue;
      auto it = ref.nodes.find(far);
      if (it == ref.nodes.end()) continue;
      // The edge is marked before at() runs, so that later relationships of the same clause see it
      // as taken.
      used.push_back(key);
      if (depth + 1 >= std::max<uint32_t>(r.lo, 1) && has(it->second, labels[i + 1]))
        at(i + 1, far, used);
      // A fixed relationship stops after its one step; a variable one continues from the far node
      // even if that node failed the label test.
      if (r.var) walk_from(i, far, depth + 1, used);
      used.pop_back();
    }
  }
};

Case chain_case(Generator& g, const RefGraph& ref) {
  const size_t n = 2 + g.pick(2);
  std::vector<ChainRel> rels(n);
  std::vector<std::optional<std::string>> labels;
  // One position in three draws a label and a quarter of those draws give none, so about one
  // position in four is filtered and longer chains still find rows.
  for (size_t i = 0; i <= n; ++i) labels.push_back(g.pick(3) == 0 ? g.label() : std::nullopt);
  for (ChainRel& r : rels) {
    r.types = pick_types(g, &r.text);
    r.dir = static_cast<int>(g.pick(3));
    r.var = g.pick(3) == 0;
    if (r.var) {
      r.lo = static_cast<uint32_t>(g.pick(2));
      r.hi = r.lo + 1 + static_cast<uint32_t>(g.pick(2));
      r.text += "*" + std::to_string(r.lo) + ".." + std::to_string(r.hi);
    }
  }
  // A quarter of the chains are split, at 1 to n - 1, so that neither clause is left without a
  // relationship.
  const size_t split = g.pick(4) == 0 ? 1 + g.pick(n - 1) : n;
  Case out;
  auto node = [&labels](size_t i) {
    return pattern(("n" + std::to_string(i)).c_str(), labels[i]);
  };
  out.query = "MATCH " + node(0);
  for (size_t i = 0; i < n; ++i) {
    // The second clause picks up the bound node by its bare name. With n = 2 and split = 1 this
    // gives, for instance, MATCH (n0)-[:R]->(n1) MATCH (n1)-[:S]->(n2).
    if (i == split) out.query += " MATCH (n" + std::to_string(i) + ")";
    out.query += arrow(rels[i].dir, rels[i].text) + node(i + 1);
  }
  out.query += " RETURN n0.y AS ay, n" + std::to_string(n) + ".y AS bee";
  Chain chain{ref, rels, labels, split, nullptr, &out.expected};
  for (const auto& [id, a] : ref.nodes) {
    if (!has(a, labels[0])) continue;
    chain.start = &a;
    std::vector<EdgeKey> used;
    chain.at(0, id, used);
  }
  return out;
}

// Runs 20 graphs with 25 queries each, and each query four ways: walker and factorised executor,
// with the plain and the optimised plan. All four must render the same text as the reference.
TEST(ExecutorRandom, DifferentialAgainstReference) {
  Generator g{std::mt19937_64(20261213)};
  int with_rows = 0, hops_with_rows = 0;
  for (int graph_round = 0; graph_round < 20; ++graph_round) {
    QueryGraph graph;
    RefGraph ref = g.build(graph);
    Snapshot snap = graph.snapshot();
    for (int q = 0; q < 25; ++q) {
      Case c;
      // The default case is the ninth shape, so a new shape needs both its own case and a higher
      // bound in the draw.
      switch (g.pick(9)) {
        case 0: c = scan_case(g, ref); break;
        case 1: c = group_case(g, ref); break;
        case 2: c = totals_case(g, ref); break;
        case 3: c = join_case(g, ref); break;
        case 4: c = hop_case(g, ref); break;
        case 5: c = chain_case(g, ref); break;
        case 6: c = agg_hop_case(g, ref); break;
        case 7: c = sorted_distinct_case(g, ref); break;
        default: c = var_length_case(g, ref); break;
      }
      const std::string expected = rows_text(c.expected, c.ordered);
      // Two empty results compare equal, so a generator that rarely matched would pass without
      // testing much. Hop queries are counted apart because totals_case has a row every time.
      with_rows += !c.expected.empty();
      hops_with_rows += !c.expected.empty() && c.query.find("]-") != std::string::npos;
      for (bool factorize : {false, true}) {
        SCOPED_TRACE(c.query + (factorize ? " [factorised]" : " [walker]"));
        EXPECT_EQ(run_query(c.query, snap, {}, factorize, c.ordered), expected);
        EXPECT_EQ(run_optimised(c.query, snap, {}, factorize, c.ordered), expected) << "optimised";
      }
    }
  }
  // The generator must reach rows, hops among them.
  EXPECT_GT(with_rows, 200);
  EXPECT_GT(hops_with_rows, 60);
}

}  // namespace
}  // namespace korvel::exec_testing
