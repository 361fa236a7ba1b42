// The Cypher request driver: one request from text to rows. It parses,
// runs a lone schema clause directly, or plans (statistics, lowering, the
// optimiser) and executes: a read plan on a snapshot that reads through the
// caller's caches, a write plan through the write executor followed by a
// durable commit of the session's whole batch. An EXPLAIN request is planned
// and answered with the plan's text, never executed. The caller holds the
// writer mutex for the whole call.
//
// A write request that does not reach the end of its commit (it fails, or
// its caller cancels it) discards the session's staged batch, so no later
// commit carries it. Once the commit has begun it runs to its end.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/core/result.h"
#include "korvel/query/eval/evaluate.h"
#include "korvel/query/value.h"

namespace korvel {

class CacheSet;
class ReadContext;
class WriterSession;

namespace request {

// The failure classes of a request. The message is the final text the
// caller shows: Parse and Lower are the caller's fault (Python ValueError);
// Storage (schema commands) and Execution are RuntimeError; Cancelled is
// never shown.
enum class FailureKind : uint8_t { Parse, Lower, Storage, Execution, Cancelled };

struct CypherFailure {
  FailureKind kind;
  std::string message;
  friend bool operator==(const CypherFailure&, const CypherFailure&) = default;
};

struct CypherRows {
  std::vector<std::string> columns;
  std::vector<Row> rows;
};

// Queries at least this long run on a thread with a large stack: their
// expression trees may nest deeper than an ordinary thread stack allows.
inline constexpr size_t kLargeStackQueryBytes = 2048;

// `cache`: the client's cache set for read plans (null: the session's).
// `outer`: the caller's context (a cancelled asynchronous request, an
// interrupted call); the request's own context is nested in it, so it is
// tested between the steps and by the executors, never once the commit has
// begun. A request it stops fails as Cancelled.
Result<CypherRows, CypherFailure> run_cypher(std::shared_ptr<CacheSet> cache,
                                             std::string_view query, WriterSession& session,
                                             const QueryParams& params,
                                             const ReadContext* outer = nullptr);
// The same, stopped through a token.
Result<CypherRows, CypherFailure> run_cypher(std::shared_ptr<CacheSet> cache,
                                             std::string_view query, WriterSession& session,
                                             const QueryParams& params, std::stop_token stop);

}  // namespace request
}  // namespace korvel
