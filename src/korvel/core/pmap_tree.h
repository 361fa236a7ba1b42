// The persistent B+tree under PMap and PSet. Nodes carry atomic reference
// counts and are shared between versions; a node is changed in place only
// while exactly one parent (or one tree handle) refers to it, otherwise the
// change works on a copy. A run of changes to an unshared tree therefore
// costs no copying, and taking a version costs one increment of the root.
//
// Splits and merges are done top-down, before descending, so each step leaves
// a valid tree: if a copy of a key or value throws (std::bad_alloc), the tree
// stays well formed and nothing leaks.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvel::pmap_detail {

template <class C>
concept Transparent = requires { typename C::is_transparent; };

// Lookups take any key type the comparator accepts when it is transparent,
// otherwise the map's own key type.
template <class Compare, class K, class Q>
concept LookupKey = Transparent<Compare> || std::same_as<std::remove_cvref_t<Q>, K>;

// Entries per node: about 1 KiB of keys and values per leaf, between 8 and
// 32. A snapshot followed by a change copies one leaf, so large entries get
// small leaves; past 32, lookups gain little and copies cost much more.
template <class K, class V>
consteval std::size_t default_fanout() {
  std::size_t entry = sizeof(K) + (std::is_empty_v<V> ? 0 : sizeof(V));
  std::size_t n = 1024 / entry;
  n = n < 8 ? 8 : n > 32 ? 32 : n;
  return n & ~std::size_t{1};
}

// Raw storage for up to N objects, constructed and destroyed one by one.
template <class T, std::size_t N>
class Slots {
 public:
  Slots() {}  // leaves the bytes uninitialised
  T& operator[](std::size_t i) {
    return *std::launder(reinterpret_cast<T*>(buf_ + i * sizeof(T)));
  }
  const T& operator[](std::size_t i) const {
    return *std::launder(reinterpret_cast<const T*>(buf_ + i * sizeof(T)));
  }
  template <class... A>
  void construct(std::size_t i, A&&... a) {
    ::new (static_cast<void*>(buf_ + i * sizeof(T))) T(std::forward<A>(a)...);
  }
  void destroy(std::size_t i) { std::destroy_at(&(*this)[i]); }
  // Moves src[from] into the empty slot `to`, leaving src[from] empty.
  void take(std::size_t to, Slots& src, std::size_t from) {
    construct(to, std::move(src[from]));
    src.destroy(from);
  }
  // Shifts [first, last) up by one slot; slot `last` must be empty.
  void shift_up(std::size_t first, std::size_t last) {
    for (std::size_t i = last; i > first; --i) take(i, *this, i - 1);
  }
  // Shifts [first, last) down by one slot; slot first - 1 must be empty.
  void shift_down(std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) take(i - 1, *this, i);
  }

 private:
  alignas(T) std::byte buf_[sizeof(T) * N];
};

// Sets store no values at all.
template <class T, std::size_t N>
  requires std::is_empty_v<T>
class Slots<T, N> {
 public:
  T& operator[](std::size_t) { return unit_; }
  const T& operator[](std::size_t) const { return unit_; }
  template <class... A>
  void construct(std::size_t, A&&...) {}
  void destroy(std::size_t) {}
  void take(std::size_t, Slots&, std::size_t) {}
  void shift_up(std::size_t, std::size_t) {}
  void shift_down(std::size_t, std::size_t) {}

 private:
  static inline T unit_{};
};

template <class K, class V, class Compare, std::size_t N>
class Tree {
  static_assert(N >= 4 && N % 2 == 0 && N <= 1024, "fanout must be even, 4..1024");
  // Shifting entries and splitting nodes must not throw half way.
  static_assert(std::is_nothrow_move_constructible_v<K> &&
                std::is_nothrow_move_constructible_v<V>);
  static_assert(std::is_nothrow_destructible_v<K> && std::is_nothrow_destructible_v<V>);

  // Every node but the root holds at least kMin entries (leaf) or children.
  static constexpr std::size_t kMin = N / 2;

  static consteval std::size_t log2_floor(std::size_t x) {
    std::size_t r = 0;
    while (x >>= 1) ++r;
    return r;
  }

 public:
  // Inner levels can never exceed this: d levels hold at least 2 * kMin^d
  // entries, and a size_t cannot count 2^64.
  static constexpr std::size_t kMaxDepth = 64 / log2_floor(kMin) + 2;

  struct Node {
    explicit Node(bool is_leaf) : leaf(is_leaf) {}
    std::atomic<std::size_t> refs{1};
    std::uint16_t count = 0;  // entries of a leaf, children of an inner node
    bool leaf;
  };
  struct Leaf : Node {
    Leaf() : Node(true) {}
    Slots<K, N> keys;
    Slots<V, N> values;
  };
  // Child i holds the keys k with seps[i - 1] <= k < seps[i].
  struct Inner : Node {
    Inner() : Node(false) {}
    Slots<K, N - 1> seps;
    Node* kids[N];
  };

  // A position in one version: the inner nodes on the way down and the entry
  // of the leaf. It borrows the nodes, so the version must outlive it and
  // must not be changed in place meanwhile.
  class Cursor {
   public:
    Cursor() = default;
    Cursor(const Cursor& o) { *this = o; }
    Cursor& operator=(const Cursor& o) {
      for (std::size_t i = 0; i < o.depth_; ++i) path_[i] = o.path_[i];
      depth_ = o.depth_;
      leaf_ = o.leaf_;
      pos_ = o.pos_;
      return *this;
    }

    bool at_end() const { return leaf_ == nullptr; }
    const K& key() const { return leaf_->keys[pos_]; }
    const V& value() const { return leaf_->values[pos_]; }

    void advance() {
      if (++pos_ < leaf_->count) return;
      while (depth_ > 0) {
        Frame& f = path_[depth_ - 1];
        if (++f.index < f.node->count) {
          descend_leftmost(f.node->kids[f.index]);
          return;
        }
        --depth_;
      }
      leaf_ = nullptr;
      pos_ = 0;
    }

    friend bool operator==(const Cursor& a, const Cursor& b) {
      return a.leaf_ == b.leaf_ && a.pos_ == b.pos_;
    }

   private:
    friend class Tree;
    struct Frame {
      const Inner* node;
      std::size_t index;
    };

    void descend_leftmost(const Node* n) {
      while (!n->leaf) {
        auto* in = static_cast<const Inner*>(n);
        path_[depth_++] = Frame{in, 0};
        n = in->kids[0];
      }
      leaf_ = static_cast<const Leaf*>(n);
      pos_ = 0;
    }

    Frame path_[kMaxDepth];
    std::size_t depth_ = 0;
    const Leaf* leaf_ = nullptr;
    std::size_t pos_ = 0;
  };

  Tree() = default;
  explicit Tree(Compare comp) : comp_(std::move(comp)) {}
  Tree(const Tree& o) : root_(o.root_), size_(o.size_), comp_(o.comp_) { retain(root_); }
  Tree(Tree&& o) noexcept
      : root_(std::exchange(o.root_, nullptr)), size_(std::exchange(o.size_, 0)),
        comp_(std::move(o.comp_)) {}
  Tree& operator=(Tree o) noexcept {
    std::swap(root_, o.root_);
    std::swap(size_, o.size_);
    std::swap(comp_, o.comp_);
    return *this;
  }
  ~Tree() { release(root_); }

  std::size_t size() const { return size_; }
  const Compare& comp() const { return comp_; }

  void clear() {
    release(std::exchange(root_, nullptr));
    size_ = 0;
  }

  // clear(), calling `step()` after each leaf it frees, so that the caller
  // can pace a long release. Nodes other versions still hold are left to them.
  template <class Step>
  void clear_stepwise(Step& step) {
    Node* root = std::exchange(root_, nullptr);
    size_ = 0;
    release_stepwise(root, step);
  }

  template <class Q>
  const V* find(const Q& key) const {
    const Node* n = root_;
    if (!n) return nullptr;
    while (!n->leaf) {
      auto* in = static_cast<const Inner*>(n);
      n = in->kids[upper_sep(in, key)];
    }
    auto* l = static_cast<const Leaf*>(n);
    std::size_t i = lower_key(l, key);
    if (i < l->count && !comp_(key, l->keys[i])) return &l->values[i];
    return nullptr;
  }

  // find() of each key into `out` (same length). The descents go down
  // together, a level at a time, each node asked for ahead of its search:
  // in a tree larger than the processor's caches the memory waits of the
  // keys overlap instead of following one another.
  template <class Q>
  void find_many(std::span<const Q> keys, std::span<const V*> out) const {
    constexpr std::size_t kGroup = 16;
    for (std::size_t first = 0; first < keys.size(); first += kGroup) {
      const std::size_t n = std::min(kGroup, keys.size() - first);
      const Node* at[kGroup];
      for (std::size_t i = 0; i < n; ++i) at[i] = root_;
      if (!root_) {
        for (std::size_t i = 0; i < n; ++i) out[first + i] = nullptr;
        continue;
      }
      for (bool inner = true; inner;) {
        inner = false;
        for (std::size_t i = 0; i < n; ++i) {
          if (at[i]->leaf) continue;
          auto* in = static_cast<const Inner*>(at[i]);
          at[i] = in->kids[upper_sep(in, keys[first + i])];
          prefetch(at[i]);
          inner = true;
        }
      }
      for (std::size_t i = 0; i < n; ++i) {
        auto* l = static_cast<const Leaf*>(at[i]);
        const Q& key = keys[first + i];
        std::size_t j = lower_key(l, key);
        out[first + i] = j < l->count && !comp_(key, l->keys[j]) ? &l->values[j] : nullptr;
      }
    }
  }

  Cursor begin() const {
    Cursor c;
    if (root_) c.descend_leftmost(root_);
    return c;
  }

  // The first entry whose key is not less than `key` (kUpper: greater than).
  template <bool kUpper, class Q>
  Cursor seek(const Q& key) const {
    Cursor c;
    const Node* n = root_;
    if (!n) return c;
    while (!n->leaf) {
      auto* in = static_cast<const Inner*>(n);
      std::size_t i = kUpper ? upper_sep(in, key) : lower_sep(in, key);
      c.path_[c.depth_++] = typename Cursor::Frame{in, i};
      n = in->kids[i];
    }
    auto* l = static_cast<const Leaf*>(n);
    c.leaf_ = l;
    c.pos_ = kUpper ? upper_key(l, key) : lower_key(l, key);
    // Leaves are never empty, so pos_ == count means "first of the next leaf".
    if (c.pos_ == l->count) {
      --c.pos_;
      c.advance();
    }
    return c;
  }

  // Puts (key, value), replacing and returning the value of an equal key.
  std::optional<V> insert_or_assign(K key, V value) {
    if (!root_) {
      auto* l = new Leaf;
      l->keys.construct(0, std::move(key));
      l->values.construct(0, std::move(value));
      l->count = 1;
      root_ = l;
      size_ = 1;
      return std::nullopt;
    }
    own(root_);
    if (!root_->leaf && root_->count == N) split_root();
    Inner* parent = nullptr;
    std::size_t slot = 0;
    Node* n = root_;
    while (!n->leaf) {
      auto* in = static_cast<Inner*>(n);
      std::size_t i = upper_sep(in, key);
      own(in->kids[i]);
      if (!in->kids[i]->leaf && in->kids[i]->count == N) {
        split_inner_child(in, i, new Inner);
        if (!comp_(key, in->seps[i])) ++i;
      }
      parent = in;
      slot = i;
      n = in->kids[i];
    }
    auto* l = static_cast<Leaf*>(n);
    std::size_t i = lower_key(l, key);
    if (i < l->count && !comp_(key, l->keys[i])) {
      std::optional<V> old(std::move(l->values[i]));
      l->values.destroy(i);
      l->values.construct(i, std::move(value));
      return old;
    }
    if (l->count < N) {
      l->keys.shift_up(i, l->count);
      l->values.shift_up(i, l->count);
      l->keys.construct(i, std::move(key));
      l->values.construct(i, std::move(value));
      ++l->count;
    } else {
      split_leaf_insert(parent, slot, l, i, std::move(key), std::move(value));
    }
    ++size_;
    return std::nullopt;
  }

  // Removes the entry of `key` and returns its value; nothing when absent.
  template <class Q>
  std::optional<V> erase(const Q& key) {
    // An absent key must not copy or restructure anything.
    if (!find(key)) return std::nullopt;
    own(root_);
    Node* n = root_;
    while (!n->leaf) {
      auto* in = static_cast<Inner*>(n);
      std::size_t i = upper_sep(in, key);
      own(in->kids[i]);
      if (in->kids[i]->count <= kMin && in->count > 1) {
        i = refill_child(in, i);
        // A root left with one child goes at once, so that a later throw
        // cannot leave it behind.
        if (in == root_ && in->count == 1) {
          root_ = in->kids[0];
          free_shell(in);
          n = root_;
          continue;
        }
      }
      n = in->kids[i];
    }
    auto* l = static_cast<Leaf*>(n);
    std::size_t i = lower_key(l, key);
    if (i == l->count || comp_(key, l->keys[i])) return std::nullopt;
    std::optional<V> old(std::move(l->values[i]));
    l->keys.destroy(i);
    l->values.destroy(i);
    l->keys.shift_down(i + 1, l->count);
    l->values.shift_down(i + 1, l->count);
    --l->count;
    --size_;
    if (l->count == 0) clear();  // only a root leaf can empty
    return old;
  }

  // Replaces the contents with `n` entries that `next()` yields, as
  // std::pair<K, V>, in strictly ascending key order. Each node is built
  // once, bottom up and filled evenly, instead of growing by inserts. Keys
  // out of order throw std::invalid_argument; on any throw the tree stays
  // as it was.
  template <class Next>
  void assign_sorted(std::size_t n, Next& next) {
    Node* built = build_sorted(n, next);
    release(root_);
    root_ = built;
    size_ = n;
  }

  // The same from `at(i)`, the i-th entry, which must be safe to call from
  // several threads at once: the leaves are built on up to `threads`
  // threads, each a run of them. The tree does not depend on `threads`.
  template <class At>
  void assign_sorted_at(std::size_t n, At& at, std::size_t threads) {
    Node* built = build_sorted_at(n, at, threads);
    release(root_);
    root_ = built;
    size_ = n;
  }

  // Checks order, separators, fill and uniform depth; for tests.
  bool structure_is_valid() const {
    if (!root_) return size_ == 0;
    std::size_t leaf_depth = SIZE_MAX, entries = 0;
    if (!valid_node(root_, nullptr, nullptr, 0, leaf_depth, entries, true)) return false;
    return entries == size_ && leaf_depth <= kMaxDepth;
  }

 private:
  static void retain(Node* n) {
    if (n) n->refs.fetch_add(1, std::memory_order_relaxed);
  }
  static void release(Node* n) {
    if (n && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy(n);
  }
  template <class Step>
  static void release_stepwise(Node* n, Step& step) {
    if (!n || n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (n->leaf) {
      destroy(n);
      step();
      return;
    }
    auto* in = static_cast<Inner*>(n);
    for (std::size_t i = 0; i < in->count; ++i) release_stepwise(in->kids[i], step);
    for (std::size_t i = 0; i + 1 < in->count; ++i) in->seps.destroy(i);
    delete in;
  }
  // Recursion depth is the tree's height, at most kMaxDepth.
  static void destroy(Node* n) {
    if (n->leaf) {
      auto* l = static_cast<Leaf*>(n);
      for (std::size_t i = 0; i < l->count; ++i) {
        l->keys.destroy(i);
        l->values.destroy(i);
      }
      delete l;
    } else {
      auto* in = static_cast<Inner*>(n);
      for (std::size_t i = 0; i < in->count; ++i) release(in->kids[i]);
      for (std::size_t i = 0; i + 1 < in->count; ++i) in->seps.destroy(i);
      delete in;
    }
  }
  // Frees an emptied node whose contents were moved elsewhere.
  static void free_shell(Node* n) {
    if (n->leaf) delete static_cast<Leaf*>(n);
    else delete static_cast<Inner*>(n);
  }

  // Releases a freshly made node unless dismissed.
  struct NewNode {
    Node* n;
    ~NewNode() { release(n); }
    Node* dismiss() { return std::exchange(n, nullptr); }
  };

  static Node* clone(const Node* n) {
    if (n->leaf) {
      auto* src = static_cast<const Leaf*>(n);
      auto* l = new Leaf;
      NewNode guard{l};
      for (std::size_t i = 0; i < src->count; ++i) {
        l->keys.construct(i, src->keys[i]);
        try {
          l->values.construct(i, src->values[i]);
        } catch (...) {
          l->keys.destroy(i);
          throw;
        }
        ++l->count;
      }
      return guard.dismiss();
    }
    auto* src = static_cast<const Inner*>(n);
    auto* in = new Inner;
    std::size_t made = 0;
    try {
      for (; made + 1 < src->count; ++made) in->seps.construct(made, src->seps[made]);
    } catch (...) {
      for (std::size_t i = 0; i < made; ++i) in->seps.destroy(i);
      delete in;
      throw;
    }
    for (std::size_t i = 0; i < src->count; ++i) {
      in->kids[i] = src->kids[i];
      retain(in->kids[i]);
    }
    in->count = src->count;
    return in;
  }

  // Makes `slot` the only reference to its node, copying it if shared. The
  // acquire load pairs with the release of other holders' decrements.
  static void own(Node*& slot) {
    if (slot->refs.load(std::memory_order_acquire) == 1) return;
    Node* copy = clone(slot);
    release(slot);
    slot = copy;
  }

  template <class Q>
  std::size_t lower_key(const Leaf* l, const Q& key) const {
    std::size_t lo = 0, hi = l->count;
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      if (comp_(l->keys[mid], key)) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
  template <class Q>
  std::size_t upper_key(const Leaf* l, const Q& key) const {
    std::size_t lo = 0, hi = l->count;
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      if (comp_(key, l->keys[mid])) hi = mid;
      else lo = mid + 1;
    }
    return lo;
  }
  // The first child that can hold keys not less than `key`; for a key that
  // several keys are equivalent to, the first child that can hold one.
  template <class Q>
  std::size_t lower_sep(const Inner* in, const Q& key) const {
    std::size_t lo = 0, hi = in->count - 1u;
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      if (comp_(in->seps[mid], key)) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
  // Asks for the lines of a node a search reads, up to 1 KiB.
  static void prefetch(const Node* n) {
    constexpr std::size_t kBytes = std::min<std::size_t>(std::max(sizeof(Inner), sizeof(Leaf)), 1024);
    const char* p = reinterpret_cast<const char*>(n);
    for (std::size_t off = 0; off < kBytes; off += 64) __builtin_prefetch(p + off);
  }
  // The child whose range holds `key`: the last that can hold keys not
  // greater than it.
  template <class Q>
  std::size_t upper_sep(const Inner* in, const Q& key) const {
    std::size_t lo = 0, hi = in->count - 1u;
    while (lo < hi) {
      std::size_t mid = (lo + hi) / 2;
      if (comp_(key, in->seps[mid])) hi = mid;
      else lo = mid + 1;
    }
    return lo;
  }

  void grow_root() {
    auto* in = new Inner;
    in->kids[0] = root_;
    in->count = 1;
    root_ = in;
  }

  // Splits the full, owned inner root under a new root.
  void split_root() {
    auto* top = new Inner;
    NewNode guard{top};
    auto* right = new Inner;
    guard.dismiss();
    top->kids[0] = root_;
    top->count = 1;
    root_ = top;
    split_inner_child(top, 0, right);
  }

  // Splits the full, owned inner child i of `parent`, which has room, moving
  // its upper half into the empty node `right`.
  static void split_inner_child(Inner* parent, std::size_t i, Inner* right) {
    auto* left = static_cast<Inner*>(parent->kids[i]);
    constexpr std::size_t kLeft = N / 2;
    for (std::size_t j = kLeft; j < N; ++j) right->kids[j - kLeft] = left->kids[j];
    for (std::size_t j = kLeft; j + 1 < N; ++j) right->seps.take(j - kLeft, left->seps, j);
    right->count = N - kLeft;
    left->count = kLeft;
    insert_child(parent, i, std::move(left->seps[kLeft - 1]), right);
    left->seps.destroy(kLeft - 1);
  }

  // Puts `right`, with the separator before it, after child i of `parent`.
  static void insert_child(Inner* parent, std::size_t i, K&& sep, Node* right) {
    parent->seps.shift_up(i, parent->count - 1u);
    parent->seps.construct(i, std::move(sep));
    for (std::size_t j = parent->count; j > i + 1; --j) parent->kids[j] = parent->kids[j - 1];
    parent->kids[i + 1] = right;
    ++parent->count;
  }

  // Inserts into the full, owned leaf l at position i by splitting it; l is
  // child `slot` of `parent`, or the root when parent is null.
  void split_leaf_insert(Inner* parent, std::size_t slot, Leaf* l, std::size_t i, K key,
                         V value) {
    constexpr std::size_t kLeft = N / 2;  // of N + 1 entries
    // Everything that can throw comes before the first move.
    K sep(i == kLeft ? key : l->keys[i < kLeft ? kLeft - 1 : kLeft]);
    auto* right = new Leaf;
    NewNode right_guard{right};
    if (!parent) {
      grow_root();
      parent = static_cast<Inner*>(root_);
      slot = 0;
    }
    right_guard.dismiss();

    const bool to_left = i < kLeft;
    const std::size_t from = to_left ? kLeft - 1 : kLeft;
    for (std::size_t j = from, out = 0; j < N; ++j, ++out) {
      if (!to_left && j == i) ++out;
      right->keys.take(out, l->keys, j);
      right->values.take(out, l->values, j);
    }
    l->count = static_cast<std::uint16_t>(from);
    if (to_left) {
      l->keys.shift_up(i, from);
      l->values.shift_up(i, from);
      l->keys.construct(i, std::move(key));
      l->values.construct(i, std::move(value));
      l->count = kLeft;
    } else {
      right->keys.construct(i - kLeft, std::move(key));
      right->values.construct(i - kLeft, std::move(value));
    }
    right->count = N + 1 - kLeft;
    insert_child(parent, slot, std::move(sep), right);
  }

  // Gives the owned child i of `in` more than kMin entries by borrowing from
  // or merging with a sibling; returns the index of the child now holding
  // what child i held.
  std::size_t refill_child(Inner* in, std::size_t i) {
    if (i > 0) {
      own(in->kids[i - 1]);
      Node* left = in->kids[i - 1];
      if (left->count > kMin) {
        borrow_from_left(in, i);
        return i;
      }
      merge_children(in, i - 1);
      return i - 1;
    }
    own(in->kids[1]);
    if (in->kids[1]->count > kMin) borrow_from_right(in, 0);
    else merge_children(in, 0);
    return 0;
  }

  void borrow_from_left(Inner* in, std::size_t i) {
    Node* ln = in->kids[i - 1];
    Node* cn = in->kids[i];
    std::size_t last = ln->count - 1u;
    if (cn->leaf) {
      auto* l = static_cast<Leaf*>(ln);
      auto* c = static_cast<Leaf*>(cn);
      K sep(l->keys[last]);
      c->keys.shift_up(0, c->count);
      c->values.shift_up(0, c->count);
      c->keys.take(0, l->keys, last);
      c->values.take(0, l->values, last);
      in->seps.destroy(i - 1);
      in->seps.construct(i - 1, std::move(sep));
    } else {
      auto* l = static_cast<Inner*>(ln);
      auto* c = static_cast<Inner*>(cn);
      c->seps.shift_up(0, c->count - 1u);
      c->seps.take(0, in->seps, i - 1);
      in->seps.take(i - 1, l->seps, last - 1);
      for (std::size_t j = c->count; j > 0; --j) c->kids[j] = c->kids[j - 1];
      c->kids[0] = l->kids[last];
    }
    --ln->count;
    ++cn->count;
  }

  void borrow_from_right(Inner* in, std::size_t i) {
    Node* cn = in->kids[i];
    Node* rn = in->kids[i + 1];
    if (cn->leaf) {
      auto* c = static_cast<Leaf*>(cn);
      auto* r = static_cast<Leaf*>(rn);
      K sep(r->keys[1]);
      c->keys.take(c->count, r->keys, 0);
      c->values.take(c->count, r->values, 0);
      r->keys.shift_down(1, r->count);
      r->values.shift_down(1, r->count);
      in->seps.destroy(i);
      in->seps.construct(i, std::move(sep));
    } else {
      auto* c = static_cast<Inner*>(cn);
      auto* r = static_cast<Inner*>(rn);
      c->seps.take(c->count - 1u, in->seps, i);
      c->kids[c->count] = r->kids[0];
      in->seps.take(i, r->seps, 0);
      r->seps.shift_down(1, r->count - 1u);
      for (std::size_t j = 1; j < r->count; ++j) r->kids[j - 1] = r->kids[j];
    }
    ++cn->count;
    --rn->count;
  }

  // Moves child i + 1 of `in` into child i; both owned, together at most N.
  static void merge_children(Inner* in, std::size_t i) {
    Node* ln = in->kids[i];
    Node* rn = in->kids[i + 1];
    if (ln->leaf) {
      auto* l = static_cast<Leaf*>(ln);
      auto* r = static_cast<Leaf*>(rn);
      for (std::size_t j = 0; j < r->count; ++j) {
        l->keys.take(l->count + j, r->keys, j);
        l->values.take(l->count + j, r->values, j);
      }
      in->seps.destroy(i);
    } else {
      auto* l = static_cast<Inner*>(ln);
      auto* r = static_cast<Inner*>(rn);
      l->seps.take(l->count - 1u, in->seps, i);
      for (std::size_t j = 0; j + 1 < r->count; ++j) l->seps.take(l->count + j, r->seps, j);
      for (std::size_t j = 0; j < r->count; ++j) l->kids[l->count + j] = r->kids[j];
    }
    ln->count = static_cast<std::uint16_t>(ln->count + rn->count);
    in->seps.shift_down(i + 1, in->count - 1u);
    for (std::size_t j = i + 2; j < in->count; ++j) in->kids[j - 1] = in->kids[j];
    --in->count;
    free_shell(rn);
  }

  // Releases the nodes of unfinished levels unless disarmed.
  struct LevelsGuard {
    std::vector<Node*>* levels[2];
    bool armed = true;
    ~LevelsGuard() {
      if (!armed) return;
      for (std::vector<Node*>* level : levels) {
        for (Node* n : *level) release(n);
      }
    }
  };

  // The tree of `n` sorted entries: leaves of n / L or n / L + 1 entries
  // for the fewest leaves L that can hold them, then each inner level the
  // same way over the one below, so every non-root node holds at least
  // kMin. A separator is the first key of the child after it.
  template <class Next>
  Node* build_sorted(std::size_t n, Next& next) const {
    if (n == 0) return nullptr;
    std::vector<Node*> level;
    std::vector<Node*> up;
    LevelsGuard guard{{&level, &up}};
    std::vector<K> firsts;
    const std::size_t leaves = (n - 1) / N + 1;
    level.reserve(leaves);
    firsts.reserve(leaves);
    const K* prev = nullptr;
    for (std::size_t li = 0; li < leaves; ++li) {
      const std::size_t take = n / leaves + (li < n % leaves ? 1 : 0);
      auto* l = new Leaf;
      level.push_back(l);
      for (std::size_t j = 0; j < take; ++j) {
        std::pair<K, V> e = next();
        if (prev && !comp_(*prev, e.first)) {
          throw std::invalid_argument("sorted build: keys are not strictly ascending");
        }
        l->keys.construct(j, std::move(e.first));
        l->values.construct(j, std::move(e.second));
        ++l->count;
        prev = &l->keys[j];
      }
      firsts.push_back(l->keys[0]);
    }
    return finish_levels(level, up, firsts, guard);
  }

  // Builds the inner levels over `level` (whose first keys are `firsts`)
  // and returns the root; `guard` watches `level` and `up`.
  static Node* finish_levels(std::vector<Node*>& level, std::vector<Node*>& up, std::vector<K>& firsts,
                             LevelsGuard& guard) {
    while (level.size() > 1) {
      const std::size_t kids = level.size();
      const std::size_t parents = (kids - 1) / N + 1;
      up.clear();
      up.reserve(parents);
      std::size_t at = 0;
      for (std::size_t pi = 0; pi < parents; ++pi) {
        const std::size_t take = kids / parents + (pi < kids % parents ? 1 : 0);
        auto* in = new Inner;
        up.push_back(in);
        for (std::size_t j = 0; j < take; ++j) in->kids[j] = std::exchange(level[at + j], nullptr);
        for (std::size_t j = 1; j < take; ++j) in->seps.construct(j - 1, std::move(firsts[at + j]));
        in->count = static_cast<std::uint16_t>(take);
        // The parent's first key is its first child's.
        if (pi != 0) firsts[pi] = std::move(firsts[at]);
        at += take;
      }
      firsts.erase(firsts.begin() + static_cast<std::ptrdiff_t>(parents), firsts.end());
      level.swap(up);
    }
    guard.armed = false;
    return level.front();
  }

  template <class At>
  Node* build_sorted_at(std::size_t n, At& at, std::size_t threads) const {
    if (n == 0) return nullptr;
    const std::size_t leaves = (n - 1) / N + 1;
    std::vector<Node*> level(leaves, nullptr);
    std::vector<Node*> up;
    LevelsGuard guard{{&level, &up}};
    // Leaf li holds n / leaves entries, one more when li < n % leaves.
    auto first_of = [n, leaves](std::size_t li) { return li * (n / leaves) + std::min(li, n % leaves); };
    auto build_leaves = [&](std::size_t from, std::size_t to) {
      for (std::size_t li = from; li < to; ++li) {
        const std::size_t start = first_of(li);
        const std::size_t take = first_of(li + 1) - start;
        auto* l = new Leaf;
        level[li] = l;
        for (std::size_t j = 0; j < take; ++j) {
          std::pair<K, V> e = at(start + j);
          if (j > 0 && !comp_(l->keys[j - 1], e.first)) {
            throw std::invalid_argument("sorted build: keys are not strictly ascending");
          }
          l->keys.construct(j, std::move(e.first));
          l->values.construct(j, std::move(e.second));
          ++l->count;
        }
      }
    };
    threads = std::max<std::size_t>(1, std::min(threads, leaves / 256 + 1));
    {
      std::vector<std::exception_ptr> errors(threads);
      auto run = [&](std::size_t part) {
        try {
          build_leaves(leaves * part / threads, leaves * (part + 1) / threads);
        } catch (...) {
          errors[part] = std::current_exception();
        }
      };
      {
        std::vector<std::jthread> helpers;
        helpers.reserve(threads - 1);
        for (std::size_t part = 1; part < threads; ++part) helpers.emplace_back(run, part);
        run(0);
      }
      for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
      }
    }
    std::vector<K> firsts;
    firsts.reserve(leaves);
    for (std::size_t li = 0; li < leaves; ++li) {
      auto* l = static_cast<Leaf*>(level[li]);
      if (li > 0) {
        auto* prev = static_cast<Leaf*>(level[li - 1]);
        if (!comp_(prev->keys[prev->count - 1u], l->keys[0])) {
          throw std::invalid_argument("sorted build: keys are not strictly ascending");
        }
      }
      firsts.push_back(l->keys[0]);
    }
    return finish_levels(level, up, firsts, guard);
  }

  bool valid_node(const Node* n, const K* lo, const K* hi, std::size_t depth,
                  std::size_t& leaf_depth, std::size_t& entries, bool is_root) const {
    if (n->refs.load(std::memory_order_relaxed) == 0 || n->count > N) return false;
    if (!is_root && n->count < kMin) return false;
    auto in_bounds = [&](const K& k) {
      return (!lo || !comp_(k, *lo)) && (!hi || comp_(k, *hi));
    };
    if (n->leaf) {
      auto* l = static_cast<const Leaf*>(n);
      if (l->count == 0) return false;
      if (leaf_depth == SIZE_MAX) leaf_depth = depth;
      if (leaf_depth != depth) return false;
      for (std::size_t i = 0; i < l->count; ++i) {
        if (!in_bounds(l->keys[i])) return false;
        if (i > 0 && !comp_(l->keys[i - 1], l->keys[i])) return false;
      }
      entries += l->count;
      return true;
    }
    auto* in = static_cast<const Inner*>(n);
    if (in->count < (is_root ? 2 : 1) || depth >= kMaxDepth) return false;
    for (std::size_t i = 0; i + 1 < in->count; ++i) {
      if (!in_bounds(in->seps[i])) return false;
      if (i > 0 && !comp_(in->seps[i - 1], in->seps[i])) return false;
    }
    for (std::size_t i = 0; i < in->count; ++i) {
      const K* clo = i > 0 ? &in->seps[i - 1] : lo;
      const K* chi = i + 1 < in->count ? &in->seps[i] : hi;
      if (!valid_node(in->kids[i], clo, chi, depth + 1, leaf_depth, entries, false)) return false;
    }
    return true;
  }

  Node* root_ = nullptr;
  std::size_t size_ = 0;
  [[no_unique_address]] Compare comp_{};
};

// The forward iterator PMap and PSet hand out: keys in order, with their
// values for PMap (kKeysOnly false), alone for PSet.
template <class Tree, class K, class V, bool kKeysOnly>
class Iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = std::conditional_t<kKeysOnly, K, std::pair<K, V>>;
  using reference = std::conditional_t<kKeysOnly, const K&, std::pair<const K&, const V&>>;
  using difference_type = std::ptrdiff_t;
  struct EntryPointer {
    reference entry;
    const reference* operator->() const { return &entry; }
  };
  using pointer = std::conditional_t<kKeysOnly, const K*, EntryPointer>;

  Iterator() = default;
  explicit Iterator(typename Tree::Cursor c) : cursor_(c) {}
  const K& key() const { return cursor_.key(); }
  const V& value() const
    requires(!kKeysOnly)
  {
    return cursor_.value();
  }
  reference operator*() const {
    if constexpr (kKeysOnly) {
      return cursor_.key();
    } else {
      return {cursor_.key(), cursor_.value()};
    }
  }
  pointer operator->() const {
    if constexpr (kKeysOnly) {
      return &cursor_.key();
    } else {
      return EntryPointer{**this};
    }
  }
  Iterator& operator++() {
    cursor_.advance();
    return *this;
  }
  Iterator operator++(int) {
    Iterator old = *this;
    cursor_.advance();
    return old;
  }
  friend bool operator==(const Iterator&, const Iterator&) = default;

 private:
  typename Tree::Cursor cursor_;
};

// The entries with lo <= key < hi.
template <class It>
class Range {
 public:
  Range(It b, It e) : begin_(b), end_(e) {}
  It begin() const { return begin_; }
  It end() const { return end_; }
  bool empty() const { return begin_ == end_; }

 private:
  It begin_, end_;
};

// What PMap and PSet share: the tree and its ordered, read-only surface.
template <class K, class V, class Compare, std::size_t kFanout, bool kKeysOnly>
class OrderedTree {
 protected:
  using Tree = pmap_detail::Tree<K, V, Compare, kFanout>;

 public:
  using key_type = K;
  using key_compare = Compare;
  // Forward cursor in key order: (key, value) references for PMap, keys for PSet.
  using const_iterator = Iterator<Tree, K, V, kKeysOnly>;
  using iterator = const_iterator;
  // The entries with lo <= key < hi.
  using Range = pmap_detail::Range<const_iterator>;

  OrderedTree() = default;
  explicit OrderedTree(Compare comp) : tree_(std::move(comp)) {}

  std::size_t size() const { return tree_.size(); }
  bool empty() const { return tree_.size() == 0; }

  template <class Q>
    requires LookupKey<Compare, K, Q>
  bool contains(const Q& key) const {
    return tree_.find(key) != nullptr;
  }

  const_iterator begin() const { return const_iterator(tree_.begin()); }
  const_iterator end() const { return const_iterator(); }
  // First entry with key >= `key`.
  template <class Q>
    requires LookupKey<Compare, K, Q>
  const_iterator lower_bound(const Q& key) const {
    return const_iterator(tree_.template seek<false>(key));
  }
  // First entry with key > `key`.
  template <class Q>
    requires LookupKey<Compare, K, Q>
  const_iterator upper_bound(const Q& key) const {
    return const_iterator(tree_.template seek<true>(key));
  }
  // Entries in [lo, hi); empty when hi <= lo.
  template <class Q1, class Q2>
    requires LookupKey<Compare, K, Q1> && LookupKey<Compare, K, Q2>
  Range range(const Q1& lo, const Q2& hi) const {
    const_iterator b = lower_bound(lo);
    // Only keys are compared with the bounds, never the bounds with each other.
    if (b == end() || !tree_.comp()(b.key(), hi)) return Range(b, b);
    return Range(b, lower_bound(hi));
  }

  void clear() { tree_.clear(); }
  // clear() with `step()` called after each freed leaf.
  template <class Step>
  void clear_stepwise(Step&& step) {
    tree_.clear_stepwise(step);
  }

  // Checks the tree's ordering, fill and depth invariants; for tests.
  bool structure_is_valid() const { return tree_.structure_is_valid(); }

 protected:
  Tree tree_;
};

}  // namespace korvel::pmap_detail
