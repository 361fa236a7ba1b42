#include "korvel/storage/sst/text/term_entries.h"

#include <algorithm>

#include "korvel/core/hash.h"
#include "korvel/core/little_endian.h"
#include "korvel/core/part_digests.h"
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

std::optional<TermEntry> entry_head(std::span<const uint8_t> all, uint64_t at) {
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
  return e;
}

std::optional<TermEntry> entry_at(std::span<const uint8_t> all, uint64_t at) {
  std::optional<TermEntry> e = entry_head(all, at);
  if (!e) return std::nullopt;
  const uint8_t* end = list_end(all.data() + e->list_at, all.data() + all.size(), e->count);
  if (end == nullptr) return std::nullopt;
  e->next = static_cast<uint64_t>(end - all.data());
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

// A guessed entry start in [from, to), or 0 for none. A part that starts
// inside a long posting list would be scanned byte by byte to the list's
// end, slower than walking it; a few short windows are tried instead, and a
// part without a guess joins the walk before it.
uint64_t guess_in(std::span<const uint8_t> all, uint64_t from, uint64_t to, uint32_t doc_count) {
  const uint64_t step = std::max<uint64_t>((to - from) / kGuessWindows, 1);
  for (uint64_t w = from; w < to; w += step) {
    for (uint64_t at = w, stop = std::min({w + kGuessWindowBytes, w + step, to}); at < stop; ++at) {
      if (looks_like_entry(all, at, doc_count)) return at;
    }
  }
  return 0;
}

// Postings a checked walk steps over between two catch-ups of its hash:
// about 80 KiB of one-position postings, well inside a core's cache.
constexpr uint64_t kPostingsPerStep = 4096;

// Hashes one thread's run of parts [begin, end) of the object, in order, as
// far as it is asked to; a part's digest is kept when its last byte is fed.
class PartHasher {
 public:
  PartHasher(std::span<const uint8_t> all, uint64_t part_length, uint64_t begin, uint64_t end,
             std::span<uint64_t> out)
      : all_(all), length_(part_length), at_(begin), end_(end), out_(out) {}

  // Feeds the bytes up to `to` (clipped to the run).
  void upto(uint64_t to) {
    to = std::min(to, end_);
    while (at_ < to) {
      const uint64_t part_end = std::min<uint64_t>((at_ / length_ + 1) * length_, all_.size());
      const uint64_t stop = std::min(to, part_end);
      hash_.update(all_.subspan(at_, stop - at_));
      at_ = stop;
      if (at_ == part_end) {
        out_[(at_ - 1) / length_] = hash_.digest();
        hash_ = Xxh3();
      }
    }
  }

 private:
  std::span<const uint8_t> all_;
  uint64_t length_;
  uint64_t at_;
  uint64_t end_;
  std::span<uint64_t> out_;
  Xxh3 hash_;
};

// entry_at, feeding the hasher as the list is walked.
std::optional<TermEntry> hashed_entry_at(std::span<const uint8_t> all, uint64_t at, PartHasher& hasher) {
  std::optional<TermEntry> e = entry_head(all, at);
  if (!e) return std::nullopt;
  const uint8_t* p = all.data() + e->list_at;
  for (uint64_t left = e->count; left > 0;) {
    const uint64_t n = std::min(left, kPostingsPerStep);
    p = list_end(p, all.data() + all.size(), n);
    if (p == nullptr) return std::nullopt;
    left -= n;
    hasher.upto(static_cast<uint64_t>(p - all.data()));
  }
  e->next = static_cast<uint64_t>(p - all.data());
  return e;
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
    guesses[k] = guess_in(all, first + span / threads * k, first + span / threads * (k + 1), doc_count);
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

CheckedTermEntries read_checked_term_entries(std::span<const uint8_t> all, uint64_t first,
                                             uint64_t term_count, uint32_t doc_count,
                                             uint64_t bytes_per_thread, std::span<const uint64_t> digests) {
  CheckedTermEntries out;
  const size_t parts = digests.size();
  const std::optional<uint64_t> length = digest_part_length(all.size(), parts);
  if (!length) return out;
  const size_t threads =
      first < all.size() ? std::min(parts, parts_for(all.size() - first, bytes_per_thread)) : 1;
  if (threads < 2) {
    out.intact = matches_xxh3_parts(all, digests);
    return out;
  }

  // Thread t hashes parts [t × parts / threads, (t + 1) × parts / threads)
  // and walks from the entry start it owns (the first entry, or a guess in
  // its bytes) to the next owned start.
  std::vector<uint64_t> begin(threads + 1);
  for (size_t t = 0; t <= threads; ++t) begin[t] = std::min<uint64_t>(t * parts / threads * *length, all.size());
  std::vector<uint64_t> starts(threads, 0);
  run_parts(threads, [&](size_t t) {
    if (begin[t + 1] <= first) return;
    if (begin[t] <= first) starts[t] = first;
    else starts[t] = guess_in(all, begin[t], begin[t + 1], doc_count);
  });
  std::vector<uint64_t> stops(threads, all.size());
  for (size_t t = threads, next = all.size(); t-- > 0;) {
    stops[t] = next;
    if (starts[t] != 0) next = starts[t];
  }
  const size_t last = static_cast<size_t>(
      std::find_if(starts.rbegin(), starts.rend(), [](uint64_t s) { return s != 0; }).base() - starts.begin()) - 1;

  std::vector<uint64_t> actual(parts, 0);
  std::vector<std::vector<TermEntry>> walks(threads);
  std::vector<uint8_t> chained(threads, 0);
  run_parts(threads, [&](size_t t) {
    PartHasher hasher(all, *length, begin[t], begin[t + 1], actual);
    if (starts[t] != 0) {
      uint64_t at = starts[t];
      hasher.upto(at);
      while (at < stops[t] && (t != last || walks[t].size() < term_count)) {
        std::optional<TermEntry> e = hashed_entry_at(all, at, hasher);
        if (!e) break;
        at = e->next;
        walks[t].push_back(*e);
      }
      chained[t] = t == last || at == stops[t];
    }
    hasher.upto(begin[t + 1]);
  });
  out.intact = std::equal(actual.begin(), actual.end(), digests.begin());

  std::vector<TermEntry> entries;
  for (size_t t = 0; t < threads && entries.size() < term_count; ++t) {
    if (starts[t] == 0) continue;
    if (!chained[t]) return out;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(walks[t].size(), term_count - entries.size()));
    entries.insert(entries.end(), walks[t].begin(), walks[t].begin() + static_cast<ptrdiff_t>(take));
  }
  if (entries.size() == term_count) out.entries = std::move(entries);
  return out;
}

}  // namespace korvel::text
