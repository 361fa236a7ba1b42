// The write executor: runs a plan holding Create, Merge, Set, Remove,
// Delete or Foreach against the writer session. It only stages: the
// caller commits the session's batch when rows come back, and discards it
// on an error, so a statement lands whole or not at all. Read subtrees go
// to the read walker over a snapshot that sees this statement's staged
// writes.
#pragma once

#include <cstdint>

#include "korvel/core/result.h"
#include "korvel/query/exec/exec_context.h"
#include "korvel/query/plan/plan.h"
#include "korvel/query/query_error.h"
#include "korvel/query/value.h"

namespace korvel {

class WriterSession;

// One per statement; the caller starts it at zero and reads it afterwards.
struct StatementWriteState {
  uint64_t nodes_created = 0;
  uint64_t relationships_created = 0;
  uint64_t nodes_deleted = 0;
  uint64_t relationships_deleted = 0;
  uint64_t properties_set = 0;
  uint64_t labels_changed = 0;

  friend bool operator==(const StatementWriteState&, const StatementWriteState&) = default;
};

// Runs `plan` (any node of a write plan). `ctx` supplies the parameters'
// variable usage and the read limits; its snapshot is not read: every
// reading step takes a fresh snapshot of the session with its staged
// writes. With `keep_rows` false the side effects are the same but rows
// may be dropped. Never commits and undoes nothing on failure.
Result<Rows, QueryError> execute_write(const plan::LogicalPlan& plan, WriterSession& session,
                                       const QueryParams& params, StatementWriteState& state,
                                       const ExecContext& ctx, bool keep_rows = true);

// The whole statement: builds the variable usage and the context itself.
Result<Rows, QueryError> execute_write_statement(const plan::LogicalPlan& plan,
                                                 WriterSession& session, const QueryParams& params,
                                                 StatementWriteState& state,
                                                 const ReadContext* read = nullptr);

}  // namespace korvel
