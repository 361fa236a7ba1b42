/*
 * Sizes and orders memtable keys; the comparison settles differing variant indices first, so the
 * accessors after that can be dereferenced without a null check.
 */
#include "korvel/storage/wal/mem_key.h"

namespace korvel {

uint64_t MemKey::approx_size() const {
  if (const Edge* e = as_edge()) return 32 + uint64_t{e->edge_type.size()};
  return 16;
}

std::strong_ordering operator<=>(const MemKey& a, const MemKey& b) {
  if (a.v.index() != b.v.index()) return a.v.index() <=> b.v.index();
  if (const MemKey::Node* na = a.as_node()) return na->id <=> b.as_node()->id;
  // The indices are equal and a is no Node, so both sides hold an Edge.
  const MemKey::Edge& ea = *a.as_edge();
  const MemKey::Edge& eb = *b.as_edge();
  // std::string compares through char_traits<char>, i.e. as unsigned bytes.
  if (int c = ea.edge_type.compare(eb.edge_type); c != 0)
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  if (auto c = ea.src <=> eb.src; c != 0) return c;
  return ea.dst <=> eb.dst;
}

}  // namespace korvel
