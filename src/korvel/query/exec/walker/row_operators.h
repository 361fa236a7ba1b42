// The operators the walker runs on whole row lists: filter, projection,
// UNWIND, UNION, cross product, hash joins, the correlated apply family and
// procedure calls. The factorised executor reuses the row-list forms.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/result.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/query_error.h"

namespace korvel::walker {

// `e` on `row`, its evaluation error as a QueryError.
Result<RuntimeValue, QueryError> eval(const cypher::Expr& e, const Row& row,
                                      const QueryParams& params,
                                      const DeletedEntities* deleted = nullptr);
// Whether a predicate's value lets the row pass: only Bool true does.
bool is_true(const RuntimeValue& v);

// Keeps, in order, the rows on which `predicate` is true, as a Filter
// does (evaluation errors in row order, the deadline tested as it goes).
Result<void, QueryError> keep_passing_rows(Rows& rows, const cypher::Expr& predicate, const ExecContext& ctx);

// Inserts every binding of `add` into `base`; `add` wins on equal names.
void merge_row(Row& base, const Row& add);

// The loops over rows test `read` (limits::deadline_ok_at), as filters do.
Result<Rows, QueryError> project_rows(const Rows& rows,
                                      const std::vector<plan::ProjectionItem>& items,
                                      bool items_only, const QueryParams& params,
                                      const ReadContext* read = nullptr,
                                      const DeletedEntities* deleted = nullptr);

// A projection (without the input's columns) straight over a node scan, or
// a filter over one, whose items read the node only by its properties: its
// rows built from the scan's columns, no record per node; none (nothing
// read) for any other shape.
Result<std::optional<Rows>, QueryError> projected_scan_rows(const plan::Project& project, const ExecContext& ctx);
// The first shortcut that answers a projection without an outer row: the
// scan's columns, the hop's DISTINCT fold, the edge rows; none otherwise.
Result<std::optional<Rows>, QueryError> projection_shortcut_rows(const plan::Project& project, const ExecContext& ctx);
// Cross product, left-major; the right row's values win on equal names.
Rows combine_rows(Rows left, Rows right);
// The values UNWIND binds for one row, one at a time: a list's items, or
// those of a range() call counted out without building its list (so no
// bound on its length applies).
class UnwindItems {
 public:
  // Null gives no values; any other non-list fails.
  static Result<UnwindItems, QueryError> of(const cypher::Expr& list, const Row& row,
                                            const QueryParams& params,
                                            const DeletedEntities* deleted = nullptr);
  // False at the end.
  bool next(RuntimeValue& out);
  // The values left, saturating.
  uint64_t remaining() const;

 private:
  RuntimeList list_;
  size_t at_ = 0;
  bool counted_ = false;  // a range: the fields below
  bool done_ = true;
  uint64_t value_ = 0;
  uint64_t step_ = 0;
  uint64_t steps_left_ = 0;
};

// UNWIND tests `read` as it goes (limits::deadline_ok_at): a long list ends
// the query as soon as it is cancelled or past its deadline.
Result<Rows, QueryError> unwind_rows(Rows rows, const cypher::Expr& list, const std::string& alias,
                                     const QueryParams& params, const ReadContext* read,
                                     const DeletedEntities* deleted = nullptr);

// The join key of a row: the key expressions' values in order and a hash
// text in which every number takes one form (2 and 2.0 share it). None when
// a value is Null or NaN, which equal nothing. Rows sharing a text still
// match only when every value pair is equal under `=`.
struct JoinKey {
  std::string text;
  std::vector<RuntimeValue> values;
};
Result<std::optional<JoinKey>, QueryError> join_key(const Row& row,
                                                    const std::vector<plan::KeyPair>& keys,
                                                    bool left_side, const QueryParams& params,
                                                    const DeletedEntities* deleted = nullptr);
bool join_keys_match(const JoinKey& a, const JoinKey& b);

// A join's built rows by the text of their join keys; a row whose key holds
// a null or NaN joins nothing and is left out.
class JoinTable {
 public:
  // `built`'s keys are the left sides of `keys`.
  static Result<JoinTable, QueryError> of(const Rows& built, const std::vector<plan::KeyPair>& keys,
                                          const QueryParams& params, const DeletedEntities* deleted = nullptr);
  // The built rows that may equal `probe`, in built order; `equal` decides.
  const std::vector<size_t>& candidates(const JoinKey& probe) const;
  bool equal(size_t built_row, const JoinKey& probe) const { return join_keys_match(keys_[built_row], probe); }

 private:
  std::unordered_map<std::string, std::vector<size_t>, KeyedHash> buckets_;
  std::vector<JoinKey> keys_;
};

// Appends to `out` the rows of `join` for one row of its right side: the
// left rows it joins, in their order, each merged with it (the right row's
// values win on equal names); under an optional join the row alone, its
// optional names null, when it joins none.
Result<void, QueryError> hash_join_row(const Rows& left, const JoinTable& table, Row right,
                                       const plan::HashJoin& join, const QueryParams& params,
                                       const DeletedEntities* deleted, Rows& out);
// The join's rows in the order of `right`, which probes a table of `left`.
Result<Rows, QueryError> hash_join_rows(const Rows& left, Rows right, const plan::HashJoin& join,
                                        const QueryParams& params,
                                        const DeletedEntities* deleted = nullptr);

// The left sides of hash joins read once and probed again and again: by
// each outer row of an apply whose subquery joins the outer row by value
// (a HashJoin whose right is the Argument), by each prefix of a scan under
// a LIMIT. Each left side runs without an outer row.
class BuiltJoins {
 public:
  struct Side {
    Rows rows;
    JoinTable table;
  };
  Result<const Side*, QueryError> side(const plan::HashJoin& join, const ExecContext& ctx);

 private:
  std::map<const plan::HashJoin*, Side> sides_;
};

// Whether `row`, an input row of a HashSemiJoin, joins some row of its
// subquery side `build` (the table's rows).
Result<bool, QueryError> semi_joins(const Rows& build, const JoinTable& table, const Row& row,
                                    const plan::HashSemiJoin& join, const QueryParams& params,
                                    const DeletedEntities* deleted);

// The rows of `input` (a HashSemiJoin's left rows) that the join keeps,
// where semi_join_hop answers the join: one hop's far nodes decide each
// input node, else the subquery's rows.
Result<Rows, QueryError> semi_join_hop_rows(Rows input, const plan::HashSemiJoin& join, const ExecContext& ctx,
                                            const Row* outer);

// Correlated forms over input rows already computed: the sub-plan runs on
// the walker once per row with that row as its outer row.
Result<Rows, QueryError> semi_apply_rows(Rows input, const plan::LogicalPlan& subquery, bool anti,
                                         const ExecContext& ctx);
// What an Apply or a PatternList keeps from one batch of its input to the
// next: the built sides of the joins its subquery probes, and for an Apply
// whose subquery is one hop from the row (filters over an Expand of the
// Argument) its expansion: every row expands through one expansion, so
// that the far nodes read for one row stay known to the next, and many are
// read by one scan.
class ApplyState {
 public:
  ApplyState();
  ApplyState(ApplyState&&) noexcept;
  ~ApplyState();

  struct Hop;
  bool examined = false;
  std::unique_ptr<Hop> hop;  // null: the subquery runs per row
  BuiltJoins built;
};
Result<Rows, QueryError> apply_rows(Rows input, const plan::Apply& apply, const ExecContext& ctx,
                                    ApplyState* state = nullptr);
Result<Rows, QueryError> pattern_list_rows(Rows input, const plan::PatternList& list,
                                           const ExecContext& ctx, ApplyState* state = nullptr);
Result<Rows, QueryError> argument_rows(const plan::Argument& argument, const Row* outer);
Result<Rows, QueryError> call_procedure_rows(const plan::CallProcedure& call,
                                             const ExecContext& ctx);

inline constexpr const char* kArgumentMessage =
    "Argument operator requires an outer row from a containing SemiApply / PatternList";

// Walker cases.
Result<Rows, QueryError> execute_row_operator(const plan::LogicalPlan& plan,
                                              const ExecContext& ctx, const Row* outer);

}  // namespace korvel::walker
