// Write executor figures: rows/s and peak RSS of UNWIND range(1, N) CREATE
// as N grows (cost per row should stay flat), keyed MERGE with and without
// a uniqueness rule, relationship MERGE over bound pairs (one batched edge
// lookup), and DETACH DELETE of a node with many edges. Each statement is
// staged and committed. Usage: bench_write_exec_bench [max_n] (default 1e6).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_util.h"
#include "korvel/core/runtime.h"
#include "korvel/query/parser/grammar.h"
#include "korvel/query/plan/lower.h"
#include "korvel/query/write/write_executor.h"
#include "korvel/storage/manifest/manifest_store.h"
#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/session/writer_session.h"

using namespace korvel;
using namespace korvel::bench;

namespace {

// One benchmark's private world: an empty in-memory store and a single writer session on it. Each
// measurement below builds its own, so no case meets nodes or schema left by another. The session
// is declared after the handle and is therefore destroyed before it.
struct Namespace {
  StoreHandle handle{std::make_shared<InMemoryObjectStore>(), NamespacePaths{"", "bench"}};
  std::unique_ptr<WriterSession> session;

  explicit Namespace(Runtime& runtime) {
    auto s = WriterSession::open(handle, runtime);
    // The message argument is evaluated even on success, so error() is reached only through the
    // conditional; an expected that holds a value has no error to read.
    must(s.has_value(), s ? "" : s.error().to_string());
    session = std::move(*s);
  }

  // Adds the rule by committing a successor of the base manifest with the property definition
  // changed, through the session's install_compaction. The int result is only a filler the
  // callback has to return.
  void declare_unique(const std::string& label, const std::string& property) {
    auto done = session->install_compaction<int>(
        [&](const ManifestState& base, const WriterIdentity& id, WriterSession&)
            -> Result<std::pair<ManifestState, int>, StorageError> {
          Manifest next = base.manifest.successor(id.writer_id);
          KORVEL_TRY(next.schema.upsert_property_def(label, property,
                                                     DataType::of(DataType::Kind::Int64), true, false));
          auto state = ManifestStore(handle).commit(std::move(next), id, base);
          if (!state) return unexpected(std::move(state).error());
          return std::pair{std::move(*state), 0};
        });
    must(done.has_value(), done ? "" : done.error().to_string());
  }

  // Stages and commits one statement; returns its seconds.
  double run(const std::string& text) {
    auto parsed = cypher::parse_query(text);
    must(parsed.has_value(), "parse: " + text);
    auto plan = lower::lower_statement(*parsed, true);
    must(plan.has_value(), plan ? "" : plan.error().to_string());
    // The clock starts after parsing and lowering, so the figure covers execution and commit
    // alone.
    auto t0 = Clock::now();
    StatementWriteState state;
    auto rows = execute_write_statement(*plan, *session, {}, state);
    must(rows.has_value(), rows ? "" : rows.error().to_string());
    auto c = session->commit_batch();
    must(c.has_value(), c ? "" : c.error().to_string());
    return since(t0);
  }
};

void report(const char* what, uint64_t rows, double s) {
  std::printf("%-44s %9llu rows %8.3f s %11.0f rows/s  peak RSS %.0f MiB\n", what,
              static_cast<unsigned long long>(rows), s, rows / s, peak_rss_mib());
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // Text that is not a number parses as 0, which skips the growth loop below.
  const uint64_t max_n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
  Runtime runtime;

  // Sizes go up tenfold while they fit: the default gives 1000, 10000, 100000 and 1000000, while
  // 5000 would run only 1000.
  for (uint64_t n = 1000; n <= max_n; n *= 10) {
    Namespace ns(runtime);
    const double s = ns.run("UNWIND range(1, " + std::to_string(n) + ") AS i CREATE (:P {i: i})");
    report("UNWIND range(1, N) CREATE", n, s);
  }

  {
    // Capped low because every row scans the label, so the cost grows roughly with the square of
    // n. At 2000, keys 1 to 1000 exist beforehand: half the merges match and half create.
    const uint64_t n = std::min<uint64_t>(max_n, 2000);
    Namespace ns(runtime);
    ns.run("UNWIND range(1, " + std::to_string(n / 2) + ") AS i CREATE (:K {k: i})");
    const double s = ns.run("UNWIND range(1, " + std::to_string(n) + ") AS i MERGE (:K {k: i})");
    report("keyed MERGE, no rule (label scan per row)", n, s);
  }
  {
    const uint64_t n = std::min<uint64_t>(max_n, 100000);
    Namespace ns(runtime);
    // Declared while the namespace is still empty, so both the setup rows and the timed MERGE run
    // under the rule.
    ns.declare_unique("K", "k");
    ns.run("UNWIND range(1, " + std::to_string(n / 2) + ") AS i CREATE (:K {k: i})");
    const double s = ns.run("UNWIND range(1, " + std::to_string(n) + ") AS i MERGE (:K {k: i})");
    report("keyed MERGE, unique rule (batched)", n, s);
  }
  {
    Namespace ns(runtime);
    ns.run("UNWIND range(1, 316) AS i CREATE (:A {i: i}), (:B {i: i})");
    // Links the 158 even-numbered A nodes to all 316 B nodes, 49928 edges, so the timed MERGE over
    // 99856 pairs finds half and creates half.
    ns.run("MATCH (a:A), (b:B) WHERE a.i % 2 = 0 CREATE (a)-[:R]->(b)");
    const double s = ns.run("MATCH (a:A), (b:B) MERGE (a)-[:R]->(b)");
    report("relationship MERGE over bound pairs", 316 * 316, s);
  }
  {
    const uint64_t n = std::min<uint64_t>(max_n, 100000);
    Namespace ns(runtime);
    ns.run("CREATE (:Hub)");
    ns.run("MATCH (h:Hub) UNWIND range(1, " + std::to_string(n) + ") AS i CREATE (h)-[:E]->(:Leaf)");
    const double s = ns.run("MATCH (h:Hub) DETACH DELETE h");
    // The row count here is edges removed; only the hub node is deleted and the leaves stay.
    report("DETACH DELETE of a node with N edges", n, s);
  }
  return 0;
}
