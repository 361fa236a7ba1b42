// What a batch commit produces and what it keeps between attempts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvel/core/bytes.h"
#include "korvel/storage/manifest/manifest_doc.h"

namespace korvel {

// Where a non-empty batch landed.
struct CommitOutcome {
  uint64_t seq = 0;               // the WAL segment holding the batch
  uint64_t last_lsn = 0;          // LSN of the batch's last entry
  uint64_t entries = 0;           // records in the segment
  uint64_t manifest_version = 0;  // the version the commit made current

  friend bool operator==(const CommitOutcome&, const CommitOutcome&) = default;
};

// The objects one batch commits: its segment bytes and the manifest that
// lists them, built once and reused by every attempt of the same batch, so
// that a retry finds its own earlier writes byte for byte and takes them as
// its own instead of as a rival's.
struct PreparedCommit {
  uint64_t batch = 0;         // the session's batch counter when built
  uint64_t base_version = 0;  // the manifest version it builds on
  uint64_t seq = 0;
  Bytes segment;
  Manifest manifest;          // version base_version + 1
};

}  // namespace korvel
