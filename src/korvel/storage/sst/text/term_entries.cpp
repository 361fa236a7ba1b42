#include "korvel/storage/sst/text/term_entries.h"

#include <algorithm>

#include "korvel/core/little_endian.h"
#include "korvel/core/parallel_parts.h"
#include "korvel/core/utf8.h"
#include "korvel/storage/sst/text/format.h"

namespace korvel::text {

const uint8_t* list_end(const uint8_t* p, const uint8_t* const end, uint64_t count) {
  uint64_t n = count;
  // Runs of one-position postings, four at a time: the four counts load
  // independently of each other, where a step per posting waits for each.
  constexpr uint64_t kOne = kTextPostingFixedSize + 4;
  while (n >= 4 && static_cast<uint64_t>(end - p) >= 4 * kOne &&
         (le::load_u64(p + 8) == 1) & (le::load_u64(p + kOne + 8) == 1) &
             (le::load_u64(p + 2 * kOne + 8) == 1) & (le::load_u64(p + 3 * kOne + 8) == 1)) {
    p += 4 * kOne;
    n -= 4;
  }
  for (; n > 0; --n) {
    if (static_cast<size_t>(end - p) < kTextPostingFixedSize) return nullptr;
    const uint64_t positions = le::load_u64(p + 8);
    if (positions == 1 && end - p >= static_cast<ptrdiff_t>(kOne)) [[likely]] {
      p += kOne;
      continue;
    }
    p += kTextPostingFixedSize;
    if (positions > static_cast<size_t>(end - p) / 4) return nullptr;
    p += 4 * positions;
  }
  return p;
}

std::optional<TermEntry> entry_at(std::span<const uint8_t> all, uint64_t at) {
  const uint64_t size = all.size();
  if (at > size || size - at < 8) return std::nullopt;
  const uint64_t length = le::load_u64(all.data() + at);
  if (length > size - at - 8) return std::nullopt;
  const uint64_t count_at = at + 8 + length;
  if (size - count_at < 8 || utf8::find_fault(all.data() + at + 8, length)) return std::nullopt;
  TermEntry e;
  e.text = std::string_view(reinterpret_cast<const char*>(all.data() + at + 8), length);
  e.count = le::load_u64(all.data() + count_at);
  e.list_at = count_at + 8;
  if (e.count > (size - e.list_at) / kTextPostingFixedSize) return std::nullopt;
  const uint8_t* end = list_end(all.data() + e.list_at, all.data() + size, e.count);
  if (end == nullptr) return std::nullopt;
  e.next = static_cast<uint64_t>(end - all.data());
  return e;
}

namespace {

// Where a part's guess is looked for: this many windows spread over the
// part, each scanned for at most this many bytes.
constexpr uint64_t kGuessWindows = 4;
constexpr uint64_t kGuessWindowBytes = uint64_t{64} << 10;

// Whether an entry at `at` is likely where one starts: a short term of
// word bytes, a list whose first posting keeps the format's rules, and an
// entry or the end of the bytes after it. Only a guess to cut the walk at:
// the walks that start at guesses are kept only when they chain up exactly.
bool looks_like_entry(std::span<const uint8_t> all, uint64_t at, uint32_t doc_count) {
  const uint64_t size = all.size();
  if (size - at < 8) return false;
  const uint64_t length = le::load_u64(all.data() + at);
  if (length == 0 || length > 64 || size - at - 8 < length + 8 + kTextPostingFixedSize) return false;
  for (uint64_t i = 0; i < length; ++i) {
    const uint8_t c = all[at + 8 + i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80)) return false;
  }
  const uint8_t* list = all.data() + at + 16 + length;
  const uint64_t count = le::load_u64(list - 8);
  const uint32_t tf = le::load_u32(list + 4);
  if (count == 0 || le::load_u32(list) >= doc_count || tf == 0 || le::load_u64(list + 8) != tf) return false;
  const std::optional<TermEntry> e = entry_at(all, at);
  if (!e) return false;
  if (e->next == size) return true;
  if (size - e->next < 8) return false;
  const uint64_t next_length = le::load_u64(all.data() + e->next);
  return next_length != 0 && next_length <= 64;
}

}  // namespace

std::optional<std::vector<TermEntry>> read_term_entries(std::span<const uint8_t> all, uint64_t first,
                                                        uint64_t term_count, uint32_t doc_count,
                                                        uint64_t bytes_per_thread) {
  if (first >= all.size()) return std::nullopt;
  const uint64_t span = all.size() - first;
  const size_t threads = parts_for(span, bytes_per_thread);
  if (threads < 2) return std::nullopt;
  std::vector<uint64_t> guesses(threads, 0);
  guesses[0] = first;
  run_parts(threads - 1, [&](size_t part) {
    const size_t k = part + 1;
    const uint64_t from = first + span / threads * k;
    const uint64_t to = first + span / threads * (k + 1);
    // A part that starts inside a long posting list would be scanned byte
    // by byte to the list's end, slower than walking it; a few short
    // windows are tried instead, and a part without a guess joins the walk
    // before it.
    const uint64_t step = std::max<uint64_t>((to - from) / kGuessWindows, 1);
    for (uint64_t w = from; w < to; w += step) {
      for (uint64_t at = w, stop = std::min({w + kGuessWindowBytes, w + step, to}); at < stop; ++at) {
        if (looks_like_entry(all, at, doc_count)) {
          guesses[k] = at;
          return;
        }
      }
    }
  });
  std::vector<uint64_t> starts{first};
  for (size_t k = 1; k < threads; ++k)
    if (guesses[k] > starts.back()) starts.push_back(guesses[k]);
  if (starts.size() < 2) return std::nullopt;

  // Walk i reads from starts[i] to exactly starts[i + 1]; the last one to
  // the end of the bytes or its first failure.
  std::vector<std::vector<TermEntry>> walks(starts.size());
  std::vector<uint8_t> chained(starts.size(), 0);
  run_parts(starts.size(), [&](size_t i) {
    const bool last = i + 1 == starts.size();
    const uint64_t stop = last ? all.size() : starts[i + 1];
    uint64_t at = starts[i];
    while (at < stop && (!last || walks[i].size() < term_count)) {
      std::optional<TermEntry> e = entry_at(all, at);
      if (!e) break;
      at = e->next;
      walks[i].push_back(*e);
    }
    chained[i] = last || at == stop;
  });
  std::vector<TermEntry> out;
  for (size_t i = 0; i < walks.size() && out.size() < term_count; ++i) {
    if (!chained[i]) return std::nullopt;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(walks[i].size(), term_count - out.size()));
    out.insert(out.end(), walks[i].begin(), walks[i].begin() + static_cast<ptrdiff_t>(take));
  }
  if (out.size() != term_count) return std::nullopt;
  return out;
}

}  // namespace korvel::text
