// The term entries of a full-text index object read from its raw bytes:
// each entry's term and posting list, found by walking the list's postings
// (their sizes vary with their positions, so no entry's place is known
// before the one ahead of it is walked). A large object's entries are
// walked by several threads, each from a guessed entry start; the walks are
// kept only when each ends exactly where the next began, so the answer is
// the one walk from the first entry would give.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace korvel::text {

struct TermEntry {
  std::string_view text;  // in the object
  uint64_t list_at = 0;   // offset of the list's first posting
  uint64_t count = 0;     // postings in the list
  uint64_t next = 0;      // offset just after the list
};

// Below this many bytes per thread the entries are left to one walk.
inline constexpr uint64_t kTermEntriesBytesPerThread = uint64_t{16} << 20;

// The end of a list of `count` postings that starts at p, or null when the
// bytes end first.
const uint8_t* list_end(const uint8_t* p, const uint8_t* end, uint64_t count);

// The entry at `at` of `object`, or nullopt where the bytes end early or the
// term is not UTF-8.
std::optional<TermEntry> entry_at(std::span<const uint8_t> object, uint64_t at);
// The same up to its list: `next` is not set and the list not walked.
std::optional<TermEntry> entry_head(std::span<const uint8_t> object, uint64_t at);

// The `term_count` entries from offset `first` on, walked in parts of at
// least `bytes_per_thread` bytes; nullopt when there would be one part,
// when the parts do not chain up or when an entry fails: the caller then
// walks from `first` itself (and reports the fault there).
std::optional<std::vector<TermEntry>> read_term_entries(std::span<const uint8_t> object, uint64_t first,
                                                        uint64_t term_count, uint32_t doc_count,
                                                        uint64_t bytes_per_thread);

// read_term_entries over an object that must also match its part digests
// (part_digests.h), in one pass over its bytes: each thread hashes its run
// of parts just behind its walk, while the walked bytes are still in the
// processor's cache. `intact` is whether every part matched; `entries` is
// as read_term_entries gives it (nullopt: walk from `first` yourself) and
// means nothing unless `intact`.
struct CheckedTermEntries {
  bool intact = false;
  std::optional<std::vector<TermEntry>> entries;
};
CheckedTermEntries read_checked_term_entries(std::span<const uint8_t> object, uint64_t first,
                                             uint64_t term_count, uint32_t doc_count,
                                             uint64_t bytes_per_thread, std::span<const uint64_t> digests);

}  // namespace korvel::text
