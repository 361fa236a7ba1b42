// One compaction pass of a client: the basis is captured and the result
// installed under the writer mutex; everything between runs without it.
// The compaction mutex, held for the whole pass, keeps passes of one client
// from overlapping. A stop request abandons the pass while it waits for a
// mutex, between two group rewrites of the prepare phase and before the
// install; a mutex it holds is always released, and an install that has
// begun runs to its end.
#pragma once

#include <cstdint>
#include <stop_token>

#include "korvel/core/result.h"
#include "korvel/core/runtime.h"
#include "korvel/core/ticket_mutex.h"
#include "korvel/storage/error.h"

namespace korvel {
class WriterSession;
}

namespace korvel::compact {

struct CompactionReport {
  uint64_t manifest_version_before = 0;
  uint64_t manifest_version_after = 0;
  uint64_t l0_before = 0;
  uint64_t l0_after = 0;
  uint64_t source_ssts_removed = 0;
  uint64_t new_ssts_written = 0;
  uint64_t bloom_sidecars_written = 0;
  bool applied = false;
};

// The error of a pass whose caller stopped it.
inline constexpr const char* kPassCancelled = "compaction pass cancelled";
// Rows a merge writes between two tests of the pass's stop token.
inline constexpr uint64_t kMergeRowsPerStopCheck = 16384;
// Rows a merge writes between two releases of its mapped inputs' pages: a
// merge reads each input once, and pages it passed would otherwise stay
// resident until the pass ends, all inputs together the size of the store.
inline constexpr uint64_t kMergeRowsPerPageRelease = 65536;

// `session` is only touched while `writer_mutex` is held.
Result<CompactionReport, StorageError> run_pass(Runtime& runtime, TicketMutex& compaction_mutex,
                                                TicketMutex& writer_mutex, WriterSession& session,
                                                std::stop_token stop = {});

}  // namespace korvel::compact
