#include "korvel/query/write/write_executor.h"

#include "korvel/storage/session/writer_session.h"

namespace korvel {

Result<Rows, QueryError> execute_write(const plan::LogicalPlan& plan, WriterSession& session,
                                       const QueryParams& params, StatementWriteState& state,
                                       const ExecContext& ctx, bool keep_rows) {
  (void)plan, (void)session, (void)params, (void)state, (void)ctx, (void)keep_rows;
  return unexpected(QueryError::runtime("write plans are not supported yet"));
}

}  // namespace korvel
