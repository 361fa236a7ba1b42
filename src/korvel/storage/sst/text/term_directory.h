// The term entries of a full-text index object read run by run through the
// term directory its descriptor records: pairs (offset of a term entry, its
// position among the terms), one near the start of each digest part. The
// entries from one directory offset to the next form a run, walked and
// checked against the digests of the parts under it the first time a term
// in it is looked up, so a search reads the parts around its terms instead
// of every entry of the object. A part or run that fails its checks marks
// the directory damaged for good.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "korvel/storage/sst/text/term_entries.h"

namespace korvel::text {

// The directory a writer records for an object whose term entries start at
// the offsets `entry_starts` (ascending, in term order), cut into `parts`
// digest parts: the first entry, then the first entry starting in each
// later part that holds one. nullopt for no entries, offsets that do not
// ascend or a count of parts that cannot cut the object.
std::optional<std::vector<uint64_t>> term_directory(uint64_t object_size, std::span<const uint64_t> entry_starts,
                                                    size_t parts);

class TermDirectory {
 public:
  // The directory over `object`, whose first entry is at `first` and which
  // declares `term_count` terms; null when `directory` does not fit the
  // object: not pairs, the first pair not (first, 0), offsets or positions
  // not strictly ascending, an offset past the bytes or a position not
  // below term_count, a run's first entry unreadable, or digests that
  // cannot cut the object. `digests_checked`: the caller has checked every
  // part already. The object's bytes must outlive the directory.
  static std::unique_ptr<TermDirectory> make(std::span<const uint8_t> object, uint64_t first,
                                             uint64_t term_count, std::span<const uint64_t> part_digests,
                                             std::span<const uint64_t> directory, bool digests_checked);

  // Whether the bytes [begin, end) lie in parts that match their digests;
  // parts not checked yet are checked now.
  bool check(uint64_t begin, uint64_t end) const;

  // A walked entry, kept as small as the entries of a whole walk.
  struct Entry {
    std::string_view text;
    uint64_t list_at = 0;
    uint64_t count = 0;
  };

  uint64_t term_count() const { return term_count_; }
  // The entry at term position i (below term_count), or null when its run
  // failed its checks.
  const Entry* entry(uint64_t i) const;
  // The first position whose term is not less than `term`, or term_count.
  // Meaningless once damaged().
  uint64_t lower_bound(std::string_view term) const;
  bool damaged() const { return damaged_.load(std::memory_order_acquire); }

  // Runs walked so far (tests).
  size_t runs_read() const;

 private:
  struct Run {
    std::once_flag once;
    bool ok = false;
    std::vector<Entry> entries;
  };

  TermDirectory() = default;
  // Run r's entries, walked on first use; null when they fail.
  const std::vector<Entry>* run(size_t r) const;
  bool walk(size_t r, std::vector<Entry>& out) const;

  std::span<const uint8_t> object_;
  uint64_t term_count_ = 0;
  uint64_t part_length_ = 0;
  std::vector<uint64_t> digests_;
  std::unique_ptr<std::atomic<uint8_t>[]> part_state_;  // 0 unchecked, 1 intact, 2 damaged
  std::vector<uint64_t> offsets_;                       // of each run's first entry
  std::vector<uint64_t> positions_;                     // of each run's first term
  std::vector<std::string_view> first_terms_;           // read before their parts are checked
  std::unique_ptr<Run[]> runs_;
  mutable std::atomic<bool> damaged_{false};
  mutable std::atomic<size_t> runs_read_{0};
};

}  // namespace korvel::text
