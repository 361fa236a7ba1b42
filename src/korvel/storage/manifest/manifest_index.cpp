/*
 * Turns a list of SST descriptors into an index that finds the SSTs whose key range contains a
 * given key. Descriptors are grouped by kind and scope, then by level: level 0 goes into an
 * interval tree, each higher level into a sorted list or, when its ranges meet, a tree. A lookup
 * picks the group first and then gathers matches level by level. Answers are positions in the
 * vector given to build, so they hold only for that vector's order.
 */
#include "korvel/storage/manifest/manifest_index.h"

#include <xxhash.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <tuple>

namespace korvel {

namespace {

bool min_order(const KeyRange& a, const KeyRange& b) {
  return std::tie(a.min_key, a.max_key, a.sst_position) <
         std::tie(b.min_key, b.max_key, b.sst_position);
}

// Descending max_key puts the ranges ending at or after a key in one leading run, which the
// partition_point in query depends on.
bool max_order(const KeyRange& a, const KeyRange& b) {
  if (a.max_key != b.max_key) return a.max_key > b.max_key;
  return std::tie(a.min_key, a.sst_position) < std::tie(b.min_key, b.sst_position);
}

uint64_t random_seed() {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  return gen();
}

}  // namespace

std::unique_ptr<KeyRangeTree> KeyRangeTree::build(std::vector<KeyRange> ranges) {
  // This must come before the split: a lone range with min_key 5 and max_key 3 would get center 5,
  // go left because 3 < 5, and recurse on itself without end.
  std::erase_if(ranges, [](const KeyRange& r) { return r.min_key > r.max_key; });
  if (ranges.empty()) return nullptr;
  std::sort(ranges.begin(), ranges.end(), min_order);

  auto node = std::unique_ptr<KeyRangeTree>(new KeyRangeTree());
  node->center_ = ranges[ranges.size() / 2].min_key;
  std::vector<KeyRange> left, right;
  for (auto& r : ranges) {
    // With [1,2], [3,9], [5,6], [8,9] the center is 5: [1,2] goes left, [8,9] goes right, and the
    // two ranges containing 5 stay. Pushing in sorted order leaves by_min_ sorted already.
    if (r.max_key < node->center_) left.push_back(r);
    else if (r.min_key > node->center_) right.push_back(r);
    else node->by_min_.push_back(r);
  }
  node->by_max_ = node->by_min_;
  std::sort(node->by_max_.begin(), node->by_max_.end(), max_order);
  // The median's own range always stays here, so each side holds at most
  // half the ranges and the depth is logarithmic.
  node->left_ = build(std::move(left));
  node->right_ = build(std::move(right));
  return node;
}

void KeyRangeTree::query(const SstKey& key, std::vector<size_t>& out) const {
  for (const KeyRangeTree* n = this; n != nullptr;) {
    // Ranges kept here start at or before the center, so for a larger key only their max_key needs
    // testing. The left subtree ends below the center and can be skipped.
    if (key > n->center_) {
      auto end = std::partition_point(n->by_max_.begin(), n->by_max_.end(),
                                      [&](const KeyRange& r) { return r.max_key >= key; });
      for (auto it = n->by_max_.begin(); it != end; ++it) out.push_back(it->sst_position);
      n = n->right_.get();
    } else if (key < n->center_) {
      auto end = std::partition_point(n->by_min_.begin(), n->by_min_.end(),
                                      [&](const KeyRange& r) { return r.min_key <= key; });
      for (auto it = n->by_min_.begin(); it != end; ++it) out.push_back(it->sst_position);
      n = n->left_.get();
    } else {
      // Each range kept here contains the center, and neither subtree has one that does, so the
      // walk ends.
      for (const auto& r : n->by_min_) out.push_back(r.sst_position);
      return;
    }
  }
}

size_t ScopeHash::operator()(std::string_view s) const {
  return static_cast<size_t>(XXH3_64bits_withSeed(s.data(), s.size(), seed));
}

ManifestIndex::ManifestIndex() : positions_(0, ScopeHash{random_seed()}) {
  for (auto& m : kinds_) m = ScopeMap(0, ScopeHash{random_seed()});
}

std::shared_ptr<const ManifestIndex> ManifestIndex::build(const std::vector<SstDescriptor>& ssts) {
  auto index = std::shared_ptr<ManifestIndex>(new ManifestIndex());
  index->add_scopes(ssts);
  // emplace keeps the first position if a path occurs twice.
  for (size_t i = 0; i < ssts.size(); ++i) index->positions_.emplace(ssts[i].path, i);
  return index;
}

void ManifestIndex::add_scopes(const std::vector<SstDescriptor>& ssts) {
  for (size_t i = 0; i < ssts.size(); ++i) {
    auto& map = kinds_[static_cast<size_t>(ssts[i].kind)];
    auto it = map.find(std::string_view(ssts[i].scope));
    if (it == map.end()) it = map.emplace(ssts[i].scope, ScopeIndex{}).first;
    it->second.ordered.push_back(i);
  }
  for (auto& map : kinds_) {
    for (auto& [scope, idx] : map) {
      std::sort(idx.ordered.begin(), idx.ordered.end(), [&](size_t a, size_t b) {
        const auto& x = ssts[a];
        const auto& y = ssts[b];
        // The position breaks ties, so equal ranges still get a fixed order.
        return std::tie(x.min_key, x.max_key, x.level, a) < std::tie(y.min_key, y.max_key, y.level, b);
      });
      std::vector<KeyRange> level0;
      std::map<uint32_t, std::vector<KeyRange>> by_level;
      for (size_t pos : idx.ordered) {
        const auto& d = ssts[pos];
        KeyRange r{d.min_key, d.max_key, pos};
        if (d.level == 0) level0.push_back(r);
        else by_level[d.level].push_back(r);
      }
      for (auto& [level, ranges] : by_level) {
        std::sort(ranges.begin(), ranges.end(), min_order);
        bool overlap = false;
        // Checking neighbours is enough because the list is sorted by min_key. Touching counts as
        // overlap: key 5 lies in both [1,5] and [5,9], and the sorted lookup can return only one
        // range.
        for (size_t k = 1; k < ranges.size() && !overlap; ++k)
          overlap = ranges[k - 1].max_key >= ranges[k].min_key;
        LevelRanges lr;
        lr.level = level;
        if (overlap) lr.tree = KeyRangeTree::build(std::move(ranges));
        else lr.sorted = std::move(ranges);
        idx.levels.push_back(std::move(lr));
      }
      idx.level0 = KeyRangeTree::build(std::move(level0));
    }
  }
}

std::optional<size_t> ManifestIndex::position_of(std::string_view path) const {
  if (auto it = positions_.find(path); it != positions_.end()) return it->second;
  return std::nullopt;
}

const ScopeIndex* ManifestIndex::scope_index(SstKind kind, std::string_view scope) const {
  const auto& map = kinds_[static_cast<size_t>(kind)];
  auto it = map.find(scope);
  return it == map.end() ? nullptr : &it->second;
}

std::vector<size_t> ManifestIndex::ssts_for_key(SstKind kind, std::string_view scope,
                                                const SstKey& key) const {
  std::vector<size_t> out;
  const ScopeIndex* idx = scope_index(kind, scope);
  if (idx == nullptr) return out;
  if (idx->level0) idx->level0->query(key, out);
  for (const auto& lr : idx->levels) {
    if (lr.tree) {
      lr.tree->query(key, out);
      continue;
    }
    // The last range starting at or before the key is the only candidate.
    auto it = std::partition_point(lr.sorted.begin(), lr.sorted.end(),
                                   [&](const KeyRange& r) { return r.min_key <= key; });
    // For [1,4] and [7,9], key 5 selects [1,4], whose end 4 is below 5, so nothing matches.
    if (it != lr.sorted.begin() && std::prev(it)->max_key >= key)
      out.push_back(std::prev(it)->sst_position);
  }
  return out;
}

// An SST belongs to one scope, so joining the scopes' matches adds no duplicates.
std::vector<size_t> ManifestIndex::node_ssts_for_key(const SstKey& key) const {
  std::vector<size_t> out;
  for (const auto& [scope, idx] : kinds_[static_cast<size_t>(SstKind::Nodes)]) {
    auto part = ssts_for_key(SstKind::Nodes, scope, key);
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

}  // namespace korvel
