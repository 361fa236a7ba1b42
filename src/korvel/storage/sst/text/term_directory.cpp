/*
 * Picks sparse sampling points over an object's sorted term entries, then answers lookups by
 * position or by term while reading only the run that a binary search selects. Construction copies
 * the directory and peeks at each run's first entry without verifying any digest. The first lookup
 * in a run hashes the parts under it, decodes its entries and caches them, and later lookups reuse
 * that outcome. Failures on this path set one sticky damage flag, which a caller has to consult
 * after a search by term, since that search returns a plain number even on failure.
 */
#include "korvel/storage/sst/text/term_directory.h"

#include <algorithm>

#include "korvel/core/hash.h"
#include "korvel/core/part_digests.h"
#include "korvel/storage/sst/text/format.h"

namespace korvel::text {

// With part length 100, four parts and starts 10, 40, 250, 260, the result is 10, 0, 250, 2: part
// 1 finds 250 at index 2, part 2 finds 250 again and skips it, and part 3 finds nothing.
std::optional<std::vector<uint64_t>> term_directory(uint64_t object_size, std::span<const uint64_t> entry_starts,
                                                    size_t parts) {
  const std::optional<uint64_t> length = digest_part_length(object_size, parts);
  if (!length || entry_starts.empty()) return std::nullopt;
  for (size_t i = 1; i < entry_starts.size(); ++i)
    if (entry_starts[i] <= entry_starts[i - 1]) return std::nullopt;
  if (entry_starts.back() >= object_size) return std::nullopt;
  std::vector<uint64_t> out{entry_starts[0], 0};
  for (size_t p = 1; p < parts; ++p) {
    const auto it = std::lower_bound(entry_starts.begin(), entry_starts.end(), p * *length);
    if (it == entry_starts.end()) break;
    // The second-last element is the offset recorded last. Repeating it would break the strict
    // ascent that make demands.
    if (*it == out[out.size() - 2]) continue;
    out.push_back(*it);
    out.push_back(static_cast<uint64_t>(it - entry_starts.begin()));
  }
  return out;
}

std::unique_ptr<TermDirectory> TermDirectory::make(std::span<const uint8_t> object, uint64_t first,
                                                   uint64_t term_count, std::span<const uint64_t> part_digests,
                                                   std::span<const uint64_t> directory, bool digests_checked) {
  const std::optional<uint64_t> length = digest_part_length(object.size(), part_digests.size());
  if (!length || directory.empty() || directory.size() % 2 != 0) return nullptr;
  const size_t runs = directory.size() / 2;
  if (directory[0] != first || directory[1] != 0) return nullptr;
  std::unique_ptr<TermDirectory> dir(new TermDirectory());
  dir->object_ = object;
  dir->term_count_ = term_count;
  dir->part_length_ = *length;
  dir->digests_.assign(part_digests.begin(), part_digests.end());
  dir->part_state_ = std::make_unique<std::atomic<uint8_t>[]>(part_digests.size());
  // Relaxed stores suffice because no other thread can see the directory before make returns.
  if (digests_checked)
    for (size_t p = 0; p < part_digests.size(); ++p) dir->part_state_[p].store(1, std::memory_order_relaxed);
  dir->offsets_.reserve(runs);
  dir->positions_.reserve(runs);
  dir->first_terms_.reserve(runs);
  for (size_t r = 0; r < runs; ++r) {
    const uint64_t offset = directory[2 * r];
    const uint64_t position = directory[2 * r + 1];
    // Both columns must ascend strictly: lookups binary search the positions, and walk subtracts
    // neighbours to get a run's extent and entry count.
    if (r > 0 && (offset <= dir->offsets_.back() || position <= dir->positions_.back())) return nullptr;
    if (position >= term_count) return nullptr;
    // Bounded reads of bytes not checked yet; a run's walk checks them.
    const std::optional<TermEntry> head = entry_head(object, offset);
    if (!head) return nullptr;
    dir->offsets_.push_back(offset);
    dir->positions_.push_back(position);
    dir->first_terms_.push_back(head->text);
  }
  dir->runs_ = std::make_unique<Run[]>(runs);
  return dir;
}

// Two threads may hash the same unchecked part at once; both reach the same verdict, so no lock is
// needed. The end is exclusive: with parts of 100 bytes, [150, 200) touches part 1 only, while
// [150, 201) also touches part 2.
bool TermDirectory::check(uint64_t begin, uint64_t end) const {
  end = std::min<uint64_t>(end, object_.size());
  if (begin >= end) return true;
  for (uint64_t p = begin / part_length_; p <= (end - 1) / part_length_; ++p) {
    uint8_t state = part_state_[p].load(std::memory_order_acquire);
    if (state == 0) {
      const uint64_t from = p * part_length_;
      const uint64_t size = std::min<uint64_t>(part_length_, object_.size() - from);
      state = xxh3_64(object_.subspan(from, size)) == digests_[p] ? 1 : 2;
      part_state_[p].store(state, std::memory_order_release);
    }
    if (state != 1) {
      damaged_.store(true, std::memory_order_release);
      return false;
    }
  }
  return true;
}

bool TermDirectory::walk(size_t r, std::vector<Entry>& out) const {
  const bool last = r + 1 == offsets_.size();
  const uint64_t begin = offsets_[r];
  const uint64_t stop = last ? object_.size() : offsets_[r + 1];
  // The next run's first term bounds this run's terms, so its bytes are
  // checked too.
  if (!check(begin, last ? object_.size() : stop + 8 + first_terms_[r + 1].size())) return false;
  const uint64_t want = (last ? term_count_ : positions_[r + 1]) - positions_[r];
  // The wanted count comes from unverified numbers, so the reservation is capped by how many
  // minimum-size entries the run's bytes could hold.
  out.reserve(static_cast<size_t>(std::min<uint64_t>(want, (stop - begin) / kTextIndexTermFixedSize + 1)));
  uint64_t at = begin;
  for (uint64_t k = 0; k < want; ++k) {
    const std::optional<TermEntry> e = entry_at(object_, at);
    // entry_at is bounded by the whole object, not by the run, so an entry reaching past the run's
    // end is rejected here.
    if (!e || e->next > stop) return false;
    if (k > 0 && !(out.back().text < e->text)) return false;
    out.push_back({e->text, e->list_at, e->count});
    at = e->next;
  }
  // A writer leaves nothing after the last entry, so a run that ends
  // elsewhere, or holds other positions than the directory says, shows a
  // directory that does not fit.
  if (last) return at == stop;
  return at == stop && !out.empty() && out.back().text < first_terms_[r + 1];
}

// Concurrent callers wait for the single walk. Entries never change afterwards, so the returned
// pointer can be read without a lock.
const std::vector<TermDirectory::Entry>* TermDirectory::run(size_t r) const {
  Run& run = runs_[r];
  std::call_once(run.once, [&] {
    runs_read_.fetch_add(1, std::memory_order_acq_rel);
    run.ok = walk(r, run.entries);
    if (!run.ok) {
      // A failed walk may leave a partial list, which is dropped.
      run.entries = {};
      damaged_.store(true, std::memory_order_release);
    }
  });
  return run.ok ? &run.entries : nullptr;
}

const TermDirectory::Entry* TermDirectory::entry(uint64_t i) const {
  // The first position is 0, so the subtraction cannot underflow. With positions 0, 5, 9, term 7
  // falls in run 1 at index 2.
  const size_t r = static_cast<size_t>(std::upper_bound(positions_.begin(), positions_.end(), i) -
                                       positions_.begin()) - 1;
  const std::vector<Entry>* entries = run(r);
  const uint64_t k = i - positions_[r];
  if (entries == nullptr || k >= entries->size()) return nullptr;
  return &(*entries)[static_cast<size_t>(k)];
}

uint64_t TermDirectory::lower_bound(std::string_view term) const {
  // The last run whose first term is not greater than `term` (the first run
  // when every one is): its walk checks that first term and the next run's.
  const auto after = std::upper_bound(first_terms_.begin(), first_terms_.end(), term);
  const size_t r = after == first_terms_.begin() ? 0 : static_cast<size_t>(after - first_terms_.begin()) - 1;
  const std::vector<Entry>* entries = run(r);
  if (entries == nullptr) return positions_[r];
  // Checked bytes must bracket the term: the first terms the search above
  // compared may lie in parts nobody checked, which sort only when intact.
  if ((r > 0 && term < first_terms_[r]) || (r + 1 < first_terms_.size() && !(term < first_terms_[r + 1]))) {
    damaged_.store(true, std::memory_order_release);
    return positions_[r];
  }
  const auto it = std::lower_bound(entries->begin(), entries->end(), term,
                                   [](const Entry& e, std::string_view t) { return e.text < t; });
  // A term above all of the run's entries yields the next run's first position, or term_count in
  // the last run, because walk accepts only a run holding exactly the expected number of entries.
  return positions_[r] + static_cast<uint64_t>(it - entries->begin());
}

size_t TermDirectory::runs_read() const { return runs_read_.load(std::memory_order_acquire); }

}  // namespace korvel::text
