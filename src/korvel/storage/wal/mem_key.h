// MemKey: the key of a memtable row, a WAL entry and a memtable snapshot
// entry. A node is keyed by its id alone; an edge by (type, src, dst). The
// order puts every node key before every edge key, so node readers walk one
// contiguous range, and all edges of one type form one range too.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <variant>

#include "korvel/core/node_id.h"

namespace korvel {

struct MemKey {
  struct Node {
    NodeId id;
    friend bool operator==(const Node&, const Node&) = default;
  };
  struct Edge {
    std::string edge_type;  // UTF-8
    NodeId src;
    NodeId dst;
    friend bool operator==(const Edge&, const Edge&) = default;
  };

  // Variant indices are the stored variant numbers: 0 Node, 1 Edge.
  std::variant<Node, Edge> v;

  static MemKey node(const NodeId& id) { return MemKey{Node{id}}; }
  static MemKey edge(std::string edge_type, const NodeId& src, const NodeId& dst) {
    return MemKey{Edge{std::move(edge_type), src, dst}};
  }

  bool is_node() const { return v.index() == 0; }
  const Node* as_node() const { return std::get_if<Node>(&v); }
  const Edge* as_edge() const { return std::get_if<Edge>(&v); }

  // The key's share of the memtable's approximate size: 16 for a node,
  // 32 + the edge type's byte length for an edge.
  uint64_t approx_size() const;

  friend bool operator==(const MemKey&, const MemKey&) = default;
  // Node < Edge; nodes by id bytes; edges by type bytes (a proper prefix
  // first), then src bytes, then dst bytes.
  friend std::strong_ordering operator<=>(const MemKey& a, const MemKey& b);
  // A node id as a lookup probe, placed where MemKey::node(id) is: the
  // batched reads compare without building or copying a key per id.
  friend std::strong_ordering operator<=>(const MemKey& a, const Node& b) {
    if (const Node* n = a.as_node()) return n->id <=> b.id;
    return std::strong_ordering::greater;
  }
};

}  // namespace korvel
