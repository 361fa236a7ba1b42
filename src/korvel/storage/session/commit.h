// What a batch commit produces and what it keeps between attempts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "korvel/storage/manifest/manifest_doc.h"
#include "korvel/storage/wal/wal_segment.h"

namespace korvel {

// Where a non-empty batch landed.
struct CommitOutcome {
  uint64_t seq = 0;               // the WAL segment holding the batch
  uint64_t last_lsn = 0;          // LSN of the batch's last entry
  uint64_t entries = 0;           // records in the segment
  uint64_t manifest_version = 0;  // the version the commit made current

  friend bool operator==(const CommitOutcome&, const CommitOutcome&) = default;
};

// The objects one batch commits: its segment (the layout of the staged
// entries, framed again from them by each attempt) and the manifest that
// lists it, built once and reused by every attempt of the same batch, so
// that a retry finds its own earlier writes byte for byte and takes them as
// its own instead of as a rival's. Only valid while the staged batch is
// the one it was built from (`batch`).
struct PreparedCommit {
  uint64_t batch = 0;         // the session's batch counter when built
  uint64_t base_version = 0;  // the manifest version it builds on
  uint64_t seq = 0;
  wal::SegmentLayout segment;
  uint64_t segment_digest = 0;  // XXH3-64 of the segment's bytes
  Manifest manifest;            // version base_version + 1
};

}  // namespace korvel
