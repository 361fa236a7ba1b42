// Cost of the per-row value work of queries: comparisons, key texts,
// operators, regular expressions (compiled on every evaluation) and a few
// built-in functions. Prints nanoseconds per call.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "korvel/query/eval/functions.h"
#include "korvel/query/eval/operators.h"
#include "korvel/query/eval/ordering.h"

namespace {

using Clock = std::chrono::steady_clock;

// Each measured closure stores its result here. A volatile write has to be carried out, so the
// optimizer can't drop the computation that feeds it.
volatile size_t sink;

// Runs `op` until about 0.3 s have passed and prints the time per call.
template <class F>
void measure(const char* name, F&& op) {
  // One untimed call, so that first-call costs fall before the clock starts.
  op();  // warm-up
  size_t iterations = 0;
  auto start = Clock::now();
  double seconds = 0;
  do {
    // The clock is read once per 64 calls, which spreads its cost thinly over operations of a few
    // nanoseconds. At least 64 calls run, so an operation slower than about 4.7 ms overshoots the
    // 0.3 s.
    for (int i = 0; i < 64; ++i) op();
    iterations += 64;
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  } while (seconds < 0.3);
  std::printf("%-36s %10.1f ns/call\n", name, seconds * 1e9 / static_cast<double>(iterations));
}

}  // namespace

// Shared inputs are built once and captured by reference; what a closure constructs itself, such
// as an output string or a pattern value, counts in its figure.
int main() {
  using namespace korvel;
  const RuntimeValue i(int64_t{12345});
  const RuntimeValue f(12345.5);
  const RuntimeValue s("the quick brown fox jumps over the lazy dog");
  // The same eight entries go into both the node and the plain map, so their cases work on equal
  // property data.
  RuntimeMap props;
  for (int k = 0; k < 8; ++k) props.emplace("key" + std::to_string(k), RuntimeValue(k));
  const RuntimeValue node(NodeValue{NodeId::new_v7(), {"Label"}, props});
  const RuntimeValue map(props);
  const Span span{0, 1};

  measure("value_total_cmp int/float", [&] { sink = static_cast<size_t>(value_total_cmp(i, f)); });
  measure("runtime_value_eq string", [&] { sink = runtime_value_eq(s, s); });
  measure("value_structural_eq map(8)", [&] { sink = value_structural_eq(map, map); });
  // The key is appended to a string that starts empty on each call, so growing the buffer is part
  // of the time.
  measure("value_sort_key node", [&] {
    std::string out;
    value_sort_key(node, out);
    sink = out.size();
  });
  measure("value_sort_key map(8)", [&] {
    std::string out;
    value_sort_key(map, out);
    sink = out.size();
  });
  measure("row copy (node + map)", [&] {
    Row row{{"n", node}, {"m", map}};
    sink = row.size();
  });
  measure("apply + int", [&] {
    sink = apply_binary_operator(BinaryOp::Add, i, i, span)->v.index();
  });
  measure("apply + string concat", [&] {
    sink = apply_binary_operator(BinaryOp::Add, s, i, span)->v.index();
  });
  measure("CONTAINS", [&] {
    sink = string_predicate(StringOp::Contains, s, RuntimeValue("lazy")).v.index();
  });
  measure("=~ '.*fox.*' (compile + match)", [&] {
    sink = pattern_full_match(s, RuntimeValue(".*fox.*"), span)->v.index();
  });
  // The braces build a fresh argument list from `s` per call, so that copy is measured together
  // with the function.
  measure("toupper", [&] {
    sink = call_builtin_function("toupper", {s}, span)->v.index();
  });
  measure("substring", [&] {
    sink = call_builtin_function("substring", {s, RuntimeValue(4), RuntimeValue(5)}, span)
               ->v.index();
  });
  measure("tofloat('12345.5')", [&] {
    sink = call_builtin_function("tofloat", {RuntimeValue("12345.5")}, span)->v.index();
  });
  measure("datetime(RFC 3339)", [&] {
    sink = call_builtin_function("datetime", {RuntimeValue("2024-01-02T03:04:05.123+02:00")},
                                 span)->v.index();
  });
  // `a` rises from 0 to 0.767 while `b` falls from 1.0 to 0.233. Both are moved into `va` and `vb`
  // below and must not be read afterwards.
  std::vector<RuntimeValue> a, b;
  for (int k = 0; k < 768; ++k) {
    a.emplace_back(0.001 * k);
    b.emplace_back(1.0 - 0.001 * k);
  }
  const RuntimeValue va(std::move(a)), vb(std::move(b));
  measure("cosine_similarity(768 from lists)", [&] {
    sink = call_builtin_function("cosine_similarity", {va, vb}, span)->v.index();
  });
  return 0;
}
