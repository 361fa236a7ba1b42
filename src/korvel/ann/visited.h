// VisitedSet: which points (by 32-bit ordinal) a greedy graph search has
// already reached. The dense form serves a whole graph build and each
// thread's query-time searches: one mark per point and a generation, so that
// a reset is one increment. The sparse form is a hash set whose memory
// follows the points reached.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvel {

class VisitedSet {
 public:
  // n zero marks and generation 0: every point reads as visited until the
  // first reset.
  static VisitedSet dense(size_t n);
  // A dense set whose generation starts at `generation` (lets tests reach the
  // wrap without 2^32 resets).
  static VisitedSet dense_at_generation(size_t n, uint32_t generation);
  // An empty sparse set with room for `capacity` ordinals before it grows.
  static VisitedSet sparse(size_t capacity);

  // Dense: grow the marks to n (never shrink), advance the generation, and on
  // its wrap to 0 clear every mark and restart at 1. Sparse: empty the set,
  // keeping its allocation.
  void reset(size_t n);
  // True when p was not visited yet (it is now). Dense: p must be below the
  // number of marks.
  bool insert(uint32_t p) {
    if (dense_) {
      uint32_t& mark = marks_[p];
      if (mark == generation_) return false;
      mark = generation_;
      return true;
    }
    return insert_sparse(p);
  }

  // insert(u) for each u of `ids` below n, in order; writes those that were
  // new to `out` (room for ids.size()) and returns how many. The dense form
  // runs without a branch per id, so that the marks' loads overlap.
  size_t insert_new(std::span<const uint32_t> ids, size_t n, uint32_t* out) {
    size_t count = 0;
    if (dense_ && n <= marks_.size() && n != 0) {
      uint32_t* marks = marks_.data();
      const uint32_t generation = generation_;
      for (const uint32_t u : ids) {
        const bool in = u < n;
        uint32_t& mark = marks[in ? u : 0];
        const bool fresh = in & (mark != generation);
        mark = fresh ? generation : mark;
        out[count] = u;
        count += fresh;
      }
      return count;
    }
    if (!dense_) return insert_new_sparse(ids, n, out);
    for (const uint32_t u : ids)
      if (u < n && insert(u)) out[count++] = u;
    return count;
  }

  bool is_dense() const { return dense_; }
  uint32_t generation() const { return generation_; }
  size_t mark_count() const { return marks_.size(); }

 private:
  VisitedSet() = default;
  bool insert_sparse(uint32_t p);
  size_t insert_new_sparse(std::span<const uint32_t> ids, size_t n, uint32_t* out);
  void grow_sparse();

  bool dense_ = true;
  uint32_t generation_ = 0;
  // Dense: one mark per point. Sparse: an open-addressing table of ordinals,
  // a power of two long, kEmpty in free slots.
  std::vector<uint32_t> marks_;
  size_t sparse_count_ = 0;
  uint64_t sparse_key_ = 0;
};

// The dense form as one bit per point, for a graph build's many searches
// and each thread's query-time searches: n / 8 bytes stay in a core's
// nearest caches where n marks of 32 bits would not. The words a search
// set are listed as it sets them, so that a reset clears only those and a
// search costs what it reaches, not what the graph holds.
class VisitedBits {
 public:
  explicit VisitedBits(size_t n = 0) : n_(n), words_((n + 63) / 64) {}
  // Empties the set.
  void reset() {
    uint64_t* words = words_.data();
    for (const uint32_t w : touched_) words[w] = 0;
    touched_.clear();
  }
  // Empties the set and grows it to n points (it never shrinks).
  void reset(size_t n) {
    reset();
    if (n > n_) {
      n_ = n;
      words_.resize((n + 63) / 64, 0);
    }
  }
  size_t size() const { return n_; }
  // True when p (below the set's size) was not visited yet (it is now).
  bool insert(uint32_t p) {
    uint64_t& word = words_[p >> 6];
    const uint64_t bit = uint64_t{1} << (p & 63);
    if ((word & bit) != 0) return false;
    if (word == 0) touched_.push_back(p >> 6);
    word |= bit;
    return true;
  }
  // As VisitedSet::insert_new, for n up to the set's size.
  size_t insert_new(std::span<const uint32_t> ids, size_t n, uint32_t* out) {
    size_t count = 0;
    if (n > n_) n = n_;
    if (n == 0) return 0;  // no word to read
    // Each id sets at most one word's first bit.
    size_t t = touched_.size();
    touched_.resize(t + ids.size());
    uint32_t* touched = touched_.data();
    uint64_t* words = words_.data();
    for (const uint32_t u : ids) {
      const bool in = u < n;
      const uint32_t v = in ? u : 0;
      const uint64_t word = words[v >> 6];
      const uint64_t bit = uint64_t{1} << (v & 63);
      const bool fresh = in & ((word & bit) == 0);
      touched[t] = v >> 6;
      t += fresh & (word == 0);
      words[v >> 6] = word | (fresh ? bit : 0);
      out[count] = u;
      count += fresh;
    }
    touched_.resize(t);
    return count;
  }

 private:
  size_t n_;
  std::vector<uint64_t> words_;
  std::vector<uint32_t> touched_;  // words set since the last reset, each once
};

inline VisitedSet visited_new_dense(size_t n) { return VisitedSet::dense(n); }
inline VisitedSet visited_new_sparse(size_t capacity) { return VisitedSet::sparse(capacity); }
inline void visited_reset(VisitedSet& set, size_t n) { set.reset(n); }
inline bool visited_insert(VisitedSet& set, uint32_t p) { return set.insert(p); }

}  // namespace korvel
