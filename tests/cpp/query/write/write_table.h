// Write statements on a fresh namespace: a schema with single, composite and
// not-null rules, statements run through the parser, lowering and the write
// executor, then committed or discarded as the request driver does.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../exec/query_table.h"
#include "korvel/query/write/write_executor.h"
#include "korvel/query/write/write_operators.h"
#include "korvel/storage/manifest/manifest_store.h"

namespace korvel::write_testing {

using exec_testing::plan_of;
using exec_testing::result_text;

// Person.email and Num.k unique; Book (title, isbn) unique together,
// declared out of byte order; Req.k NOT NULL; Tag.name indexed; a vector
// index of dimension 2 on Doc.emb.
inline void declare_schema(WriterSession& s, korvel::testing::SessionStore& store) {
  auto done = s.install_compaction<int>(
      [&](const ManifestState& base, const WriterIdentity& id, WriterSession&)
          -> Result<std::pair<ManifestState, int>, StorageError> {
        Manifest next = base.manifest.successor(id.writer_id);
        const DataType text = DataType::of(DataType::Kind::Utf8);
        KORVEL_TRY(next.schema.upsert_property_def("Person", "email", text, true, false));
        KORVEL_TRY(next.schema.upsert_property_def("Req", "k", text, false, false));
        next.schema.labels.at("Req").properties.at(0).nullable = false;
        KORVEL_TRY(next.schema.upsert_property_def("Tag", "name", text, false, true));
        KORVEL_TRY(next.schema.upsert_property_def("Num", "k", DataType::of(DataType::Kind::Int64),
                                                   true, false));
        next.schema.constraints.push_back(Constraint{"book_key", "Book", {"title", "isbn"}});
        next.vector_indexes.push_back(
            VectorIndexDescriptor{"doc_emb", "Doc", "emb", 2, VectorMetric::Cosine, 8, 16, 1.2f});
        auto state = ManifestStore(store.handle()).commit(std::move(next), id, base);
        if (!state) return unexpected(std::move(state).error());
        return std::pair{std::move(*state), 0};
      });
  ASSERT_TRUE(done) << done.error().to_string();
}

class WriteGraph {
 public:
  WriteGraph() : store_(korvel::testing::Backend::Memory) {
    session_ = store_.open();
    declare_schema(*session_, store_);
  }

  // Runs one statement; commits on success, discards on failure, as the
  // driver does. Returns the rows' text or "error: ...".
  std::string run(const std::string& query, const QueryParams& params = {},
                  StatementWriteState* state_out = nullptr, const QueryLimits& limits = {}) {
    auto plan = plan_of(query);
    if (!plan) return plan.error();
    if (optimise_) {
      plan = optimize::optimize_plan(std::move(*plan),
                                     gather_planner_statistics(session_->manifest_state().manifest),
                                     optimize::OptimizerSwitches{});
    }
    StatementWriteState state;
    auto rows = limits::run_with_limits(limits, nullptr, [&](const ReadContext* read) {
      return execute_write_statement(*plan, *session_, params, state, read);
    });
    if (state_out) *state_out = state;
    if (!rows) {
      session_->discard_staged();
      return result_text(rows, true);
    }
    auto c = session_->commit_batch();
    if (!c) {
      session_->discard_staged();
      return "commit error: " + c.error().to_string();
    }
    return result_text(rows, true);
  }

  // Runs without committing or discarding; `batched` false keeps MERGE on
  // its per-row path.
  Result<Rows, QueryError> stage(const std::string& query, const QueryParams& params = {},
                                 bool batched = true, StatementWriteState* state_out = nullptr) {
    auto plan = plan_of(query);
    if (!plan) return unexpected(QueryError::runtime(plan.error()));
    StatementWriteState state;
    VariableUsage usage = VariableUsage::of(*plan);
    Snapshot snapshot = session_->snapshot_with_staged();
    ExecContext ctx{snapshot, params, usage, nullptr};
    writer::WriteRun run{*session_, params, state, ctx, batched, {}, {}, {}};
    auto rows = writer::execute_write_node(*plan, run, true);
    if (state_out) *state_out = state;
    return rows;
  }

  // A read query over the committed state, rows sorted.
  std::string read(const std::string& query, const QueryParams& params = {}) {
    return exec_testing::run_query(query, session_->snapshot(), params, false, false);
  }

  // Runs statements through the optimiser first, as the request driver does.
  void set_optimise(bool on) { optimise_ = on; }
  WriterSession& session() { return *session_; }
  korvel::testing::SessionStore& store() { return store_; }

 private:
  korvel::testing::SessionStore store_;
  std::unique_ptr<WriterSession> session_;
  bool optimise_ = false;
};

}  // namespace korvel::write_testing
