#include "korvel/query/exec/row_stream.h"

#include <optional>
#include <utility>

#include "korvel/core/saturating.h"
#include "korvel/query/exec/factor/factor.h"
#include "korvel/query/exec/limits.h"
#include "korvel/query/exec/semi_join_expand.h"
#include "korvel/query/exec/walker/expand.h"
#include "korvel/query/exec/walker/node_scan.h"
#include "korvel/query/exec/walker/row_operators.h"
#include "korvel/query/exec/walker/walker.h"

namespace korvel::walker {
namespace {

// A stage's side of the consumer below it. Rows gather into a batch that
// goes on when full. Once the consumer fails, or the stage's output passes
// the row cap (`capped`: where the whole-list executor tests it), rows stop
// going on but are still counted. close reports the cap before the
// consumer's error: a whole list is tested before anything consumes it.
class Downstream {
 public:
  Downstream(const RowSink& sink, const ExecContext& ctx, bool capped)
      : sink_(sink), cap_(capped ? limits::row_cap(ctx.read) : std::nullopt) {}

  // Whether rows still go on; a closed stage runs on only for its own errors.
  bool open() const { return open_; }
  uint64_t emitted() const { return emitted_; }

  Result<void, QueryError> push(Row row) {
    ++emitted_;
    if (!open_) return {};
    if (cap_ && emitted_ > *cap_) {
      open_ = false;
      batch_.clear();
      return {};
    }
    batch_.push_back(std::move(row));
    if (batch_.size() >= kStreamBatch) return hand_on();
    return {};
  }

  // Rows a closed stage no longer builds.
  void skip(uint64_t rows) { emitted_ = sat_add(emitted_, rows); }

  Result<void, QueryError> close() {
    if (open_ && !batch_.empty()) KORVEL_TRY(hand_on());
    if (cap_ && emitted_ > *cap_) return unexpected(QueryError::row_cap(*cap_));
    if (held_) return unexpected(std::move(*held_));
    return {};
  }

 private:
  Result<void, QueryError> hand_on() {
    auto done = sink_(batch_);
    batch_.clear();
    if (!done) {
      // A timeout ends the query wherever it is met.
      if (done.error().is<QueryError::Timeout>()) return done;
      held_ = std::move(done).error();
      open_ = false;
    }
    return {};
  }

  const RowSink& sink_;
  std::optional<uint64_t> cap_;
  Rows batch_;
  uint64_t emitted_ = 0;
  bool open_ = true;
  std::optional<QueryError> held_;
};

// Rows at hand, in batches; nothing of their producer is left to fail.
Result<void, QueryError> hand_on_all(Rows& rows, const RowSink& sink) {
  Rows batch;
  for (size_t start = 0; start < rows.size(); start += kStreamBatch) {
    const size_t end = std::min(rows.size(), start + kStreamBatch);
    batch.assign(std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(start)),
                 std::make_move_iterator(rows.begin() + static_cast<std::ptrdiff_t>(end)));
    KORVEL_TRY(sink(batch));
  }
  return {};
}

// The Expand stage, the walker's expansion on both executors: over rows
// that stream, the factorised one would build a tree per batch only to
// flatten it again, for the same rows. Its range and edge types are read at
// its first input rows, or after an input that gave none, as a whole list
// reads them after its input has run.
class ExpandStage {
 public:
  ExpandStage(const plan::Expand& e, const ExecContext& ctx, bool factorize, const RowSink& sink)
      // The factorised Expand tests the cap only as it goes, the walker's
      // also on its whole output.
      : e_(e), ctx_(ctx), factorize_(factorize), down_(sink, ctx, !factorize) {}

  Result<void, QueryError> take(Rows& batch) {
    KORVEL_TRY(open());
    // The factorised Expand's own message for a row without the source.
    size_t upto = batch.size();
    if (factorize_) {
      for (size_t i = 0; i < batch.size() && upto == batch.size(); ++i)
        if (!batch[i].contains(e_.source)) upto = i;
    }
    Rows input(std::make_move_iterator(batch.begin()),
               std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(upto)));
    Rows out;
    KORVEL_TRY(expansion_->run(std::move(input), out, down_.emitted()));
    for (Row& row : out) KORVEL_TRY(down_.push(std::move(row)));
    if (upto != batch.size())
      return unexpected(QueryError::runtime("Expand source `" + e_.source + "` is not bound in the input row"));
    return {};
  }

  Result<void, QueryError> close() {
    KORVEL_TRY(open());
    return down_.close();
  }

 private:
  Result<void, QueryError> open() {
    if (expansion_) return {};
    const auto range = KORVEL_TRY(resolve_var_length_range(e_.var_length, ctx_.params));
    expansion_.emplace(KORVEL_TRY(Expansion::open(e_, range, ctx_, expand_fetch(e_, ctx_))));
    return {};
  }

  const plan::Expand& e_;
  const ExecContext& ctx_;
  bool factorize_;
  Downstream down_;
  std::optional<Expansion> expansion_;
};

class Streamer {
 public:
  Streamer(const ExecContext& ctx, bool factorize) : ctx_(ctx), factorize_(factorize) {}

  Result<void, QueryError> run(const plan::LogicalPlan& plan, const Row* outer, const RowSink& sink) {
    using namespace plan;
    const auto* project = plan.get_if<Project>();
    const bool streams = plan.is<Unwind>() || plan.is<Filter>() || (project != nullptr && !project->distinct) ||
                         plan.is<NodeScan>() || plan.is<Expand>() || plan.is<CrossProduct>() ||
                         plan.is<Apply>() || plan.is<SemiApply>() || plan.is<PatternList>();
    if (!streams) return whole(plan, outer, sink);
    // The executors' test before every operator.
    KORVEL_TRY(limits::deadline_ok(ctx_.read));
    if (const auto* p = plan.get_if<Unwind>()) return unwind(*p, outer, sink);
    if (const auto* p = plan.get_if<Filter>()) return filter(*p, outer, sink);
    if (project != nullptr) return projection(*project, outer, sink);
    if (const auto* p = plan.get_if<NodeScan>()) return scan(*p, sink);
    if (const auto* p = plan.get_if<Expand>()) {
      ExpandStage stage(*p, ctx_, factorize_, sink);
      KORVEL_TRY(run(*p->input, outer, [&](Rows& batch) { return stage.take(batch); }));
      return stage.close();
    }
    if (const auto* p = plan.get_if<CrossProduct>()) return cross_product(*p, outer, sink);
    if (const auto* p = plan.get_if<Apply>()) {
      ApplyState state;
      return per_batch(*p->left, outer, sink,
                       [&](Rows rows) { return apply_rows(std::move(rows), *p, ctx_, &state); });
    }
    if (const auto* p = plan.get_if<SemiApply>())
      return per_batch(*p->left, outer, sink,
                       [&](Rows rows) { return semi_apply_rows(std::move(rows), *p->right, p->anti, ctx_); });
    const auto* list = plan.get_if<PatternList>();
    ApplyState state;
    return per_batch(*list->left, outer, sink,
                     [&](Rows rows) { return pattern_list_rows(std::move(rows), *list, ctx_, &state); });
  }

 private:
  // An operator that does not stream runs whole on its executor.
  Result<Rows, QueryError> whole_rows(const plan::LogicalPlan& plan, const Row* outer) {
    if (!factorize_) return execute_plan(plan, ctx_, outer);
    FactorTree tree = KORVEL_TRY(execute_factor(plan, ctx_, outer));
    return tree.flatten();
  }

  Result<void, QueryError> whole(const plan::LogicalPlan& plan, const Row* outer, const RowSink& sink) {
    if (!factorize_) {
      Rows rows = KORVEL_TRY(execute_plan(plan, ctx_, outer));
      return hand_on_all(rows, sink);
    }
    // The tree's leaves become rows a batch at a time: the tree is never
    // flattened whole.
    FactorTree tree = KORVEL_TRY(execute_factor(plan, ctx_, outer));
    Rows batch;
    for (size_t start = 0; start < tree.leaves.size(); start += kStreamBatch) {
      const size_t end = std::min(tree.leaves.size(), start + kStreamBatch);
      batch.clear();
      for (size_t i = start; i < end; ++i) batch.push_back(tree.row_of_leaf(tree.leaves[i]));
      KORVEL_TRY(sink(batch));
    }
    return {};
  }

  Result<void, QueryError> unwind(const plan::Unwind& u, const Row* outer, const RowSink& sink) {
    Downstream down(sink, ctx_, true);
    KORVEL_TRY(run(*u.input, outer, [&](Rows& batch) -> Result<void, QueryError> {
      for (const Row& row : batch) {
        UnwindItems items = KORVEL_TRY(UnwindItems::of(u.list, row, ctx_.params, ctx_.deleted));
        RuntimeValue item;
        while (down.open() && items.next(item)) {
          KORVEL_TRY(limits::deadline_ok_at(ctx_.read, down.emitted()));
          Row copy = row;
          copy.insert_or_assign(u.alias, std::move(item));
          KORVEL_TRY(down.push(std::move(copy)));
        }
        down.skip(items.remaining());
      }
      return {};
    }));
    return down.close();
  }

  Result<void, QueryError> filter(const plan::Filter& f, const Row* outer, const RowSink& sink) {
    if (!factorize_) {
      if (auto records = KORVEL_TRY(filtered_scan_records(f, ctx_)))
        return records_out(*records, f.input->get_if<plan::NodeScan>()->variable, sink);
    }
    // The factorised Filter only chooses leaves: no cap test of its own.
    Downstream down(sink, ctx_, !factorize_);
    const RowSink take = [&](Rows& batch) -> Result<void, QueryError> {
      for (Row& row : batch) {
        RuntimeValue keep = KORVEL_TRY(eval(f.predicate, row, ctx_.params, ctx_.deleted));
        if (is_true(keep)) KORVEL_TRY(down.push(std::move(row)));
      }
      return {};
    };
    if (auto counted = KORVEL_TRY(counted_groups_passing(f, ctx_))) {
      KORVEL_TRY(take(*counted));
    } else if (const auto* scan = f.input->get_if<plan::NodeScan>()) {
      // As run would start the scan: its deadline check first.
      KORVEL_TRY(limits::deadline_ok(ctx_.read));
      std::vector<NodeRecord> records = KORVEL_TRY(filter_input_records(*scan, f.predicate, ctx_));
      KORVEL_TRY(records_out(records, scan->variable, take));
    } else {
      KORVEL_TRY(run(*f.input, outer, take));
    }
    return down.close();
  }

  Result<void, QueryError> projection(const plan::Project& p, const Row* outer, const RowSink& sink) {
    Downstream down(sink, ctx_, !factorize_);
    KORVEL_TRY(run(*p.input, outer, [&](Rows& batch) -> Result<void, QueryError> {
      Rows out = KORVEL_TRY(project_rows(batch, p.items, !p.keep_input, ctx_.params, nullptr, ctx_.deleted));
      for (Row& row : out) KORVEL_TRY(down.push(std::move(row)));
      return {};
    }));
    return down.close();
  }

  // The scan's records as storage gives them, made rows a batch at a time.
  Result<void, QueryError> scan(const plan::NodeScan& scan, const RowSink& sink) {
    std::vector<NodeRecord> records = KORVEL_TRY(node_scan_records(scan, ctx_));
    return records_out(records, scan.variable, sink);
  }

  Result<void, QueryError> records_out(std::vector<NodeRecord>& records, const std::string& variable,
                                       const RowSink& sink) {
    Downstream down(sink, ctx_, !factorize_);
    for (size_t i = 0; i < records.size(); ++i) {
      if (!down.open()) {
        down.skip(records.size() - i);
        break;
      }
      KORVEL_TRY(down.push(node_row(std::move(records[i]), variable)));
    }
    return down.close();
  }

  // Left-major: each left row with every right row, the right's values
  // winning on equal names. The right side runs whole after the left's
  // first rows (or after a left side without rows); its error yields to the
  // left side's own, as it would run after the whole left side.
  Result<void, QueryError> cross_product(const plan::CrossProduct& c, const Row* outer, const RowSink& sink) {
    Downstream down(sink, ctx_, true);
    std::optional<Rows> right;
    const auto right_rows = [&]() -> Result<void, QueryError> {
      if (!right) right = KORVEL_TRY(whole_rows(*c.right, outer));
      return {};
    };
    KORVEL_TRY(run(*c.left, outer, [&](Rows& batch) -> Result<void, QueryError> {
      KORVEL_TRY(right_rows());
      for (const Row& l : batch) {
        if (!down.open()) {
          down.skip(right->size());
          continue;
        }
        for (const Row& r : *right) {
          Row row = l;
          merge_row(row, r);
          KORVEL_TRY(down.push(std::move(row)));
        }
      }
      return {};
    }));
    KORVEL_TRY(right_rows());
    return down.close();
  }

  // A correlated operator over its input a batch at a time.
  template <class Op>
  Result<void, QueryError> per_batch(const plan::LogicalPlan& input, const Row* outer, const RowSink& sink, Op&& op) {
    Downstream down(sink, ctx_, !factorize_);
    KORVEL_TRY(run(input, outer, [&](Rows& batch) -> Result<void, QueryError> {
      Rows out = KORVEL_TRY(op(std::move(batch)));
      for (Row& row : out) KORVEL_TRY(down.push(std::move(row)));
      return {};
    }));
    return down.close();
  }

  const ExecContext& ctx_;
  bool factorize_;
};

}  // namespace

Result<void, QueryError> stream_plan(const plan::LogicalPlan& plan, const ExecContext& ctx,
                                     const Row* outer, bool factorize, const RowSink& sink) {
  return Streamer(ctx, factorize).run(plan, outer, sink);
}

Result<void, QueryError> stream_expand(Rows input, const plan::Expand& expand, const ExecContext& ctx,
                                       bool factorize, const RowSink& sink) {
  ExpandStage stage(expand, ctx, factorize, sink);
  Rows batch;
  for (size_t start = 0; start < input.size(); start += kStreamBatch) {
    const size_t end = std::min(input.size(), start + kStreamBatch);
    batch.assign(std::make_move_iterator(input.begin() + static_cast<std::ptrdiff_t>(start)),
                 std::make_move_iterator(input.begin() + static_cast<std::ptrdiff_t>(end)));
    KORVEL_TRY(stage.take(batch));
  }
  return stage.close();
}

}  // namespace korvel::walker
