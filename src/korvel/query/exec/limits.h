// Query limits: a deadline and a row cap that a caller installs around one
// query. They travel in the query's ReadContext, which the executors and the
// snapshot's reads test at fixed points; a cancelled context ends a query as
// a passed deadline does.
#pragma once

#include <cstdint>
#include <optional>

#include "korvel/core/read_context.h"
#include "korvel/core/result.h"
#include "korvel/query/query_error.h"

namespace korvel {

struct QueryLimits {
  std::optional<ReadContext::Clock::time_point> deadline;
  std::optional<uint64_t> row_cap;
};

namespace limits {

// Runs `op(const ReadContext*)` under `limits`: the row cap is always the
// new one (none included); the deadline is the new one when given, else the
// enclosing scope's. Cancelling `outer` also ends the inner run.
template <class F>
auto run_with_limits(const QueryLimits& limits, const ReadContext* outer, F&& op) {
  ReadContext ctx;
  if (limits.deadline) {
    ctx = ReadContext(*limits.deadline);
  } else if (outer != nullptr && outer->deadline()) {
    ctx = ReadContext(*outer->deadline());
  }
  ctx.set_row_cap(limits.row_cap);
  ctx.set_parent(outer);
  return op(static_cast<const ReadContext*>(&ctx));
}

// True when the deadline has been reached or the context was cancelled.
inline bool check_deadline(const ReadContext* ctx) {
  return ReadContext::check(ctx) != ReadContext::Status::Ok;
}

// Timeout when the deadline test fails.
inline Result<void, QueryError> deadline_ok(const ReadContext* ctx) {
  if (check_deadline(ctx)) return unexpected(QueryError::timeout());
  return {};
}

// Rows a per-row loop handles between two deadline tests.
inline constexpr uint64_t kRowsPerDeadlineCheck = 1024;

// deadline_ok on every kRowsPerDeadlineCheck-th row of a loop (row 0
// included), so that an operator over many rows stops within a slice.
inline Result<void, QueryError> deadline_ok_at(const ReadContext* ctx, uint64_t row) {
  if (ctx == nullptr || row % kRowsPerDeadlineCheck != 0) return {};
  return deadline_ok(ctx);
}

inline std::optional<uint64_t> row_cap(const ReadContext* ctx) {
  return ctx == nullptr ? std::nullopt : ctx->row_cap();
}

// RowCap when a cap is installed and `rows` exceeds it (equal passes).
inline Result<void, QueryError> row_cap_ok(const ReadContext* ctx, uint64_t rows) {
  auto cap = row_cap(ctx);
  if (cap && rows > *cap) return unexpected(QueryError::row_cap(*cap));
  return {};
}

}  // namespace limits
}  // namespace korvel
