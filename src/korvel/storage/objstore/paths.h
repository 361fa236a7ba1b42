// NamespacePaths: the object-key layout of one namespace. Every object key of
// the engine is built here, so writers and readers always agree on the
// encoded form of a key, and no key part can name "." or "..".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "korvel/core/uuid.h"

namespace korvel {

struct NamespacePaths {
  std::string prefix;  // may be empty or span several key levels
  std::string ns;      // satisfies the namespace rule, so it never needs encoding

  // `[prefix/]<ns>/<segment 1>/...`: the texts are joined with "/", split
  // again, empty pieces dropped and each piece encoded once (see
  // append_encoded_key_part). A segment holding "/" therefore adds key
  // levels. With no segments this is the namespace root.
  std::string object_path(std::initializer_list<std::string_view> segments = {}) const;
  std::string object_path(std::span<const std::string_view> segments) const;
  std::string root() const { return object_path(); }

  // wal/<hex16>.wal
  std::string wal_segment(uint64_t seq) const;
  // manifest/pointer/p<hex16>.json
  std::string manifest_pointer(uint64_t version) const;
  // manifest/v<hex16>.json
  std::string manifest_body(uint64_t version) const;

  // The key of an SST or sidecar object: sst/level<L>/<file name>.
  std::string sst_object(uint32_t level, std::string_view file_name) const;
  // The key of a descriptor path (`sst/level<L>/<file name>`, unencoded, as
  // catalog records store it); equals the key the writer built.
  std::string resolve_descriptor_path(std::string_view descriptor_path) const;

  friend bool operator==(const NamespacePaths&, const NamespacePaths&) = default;
};

// Whether `key` names an SST or sidecar object: its last three parts are
// "sst", "level<L>" and a file name that starts with a fresh object id and
// "-". Such a key is written once and never replaced, only deleted; every
// other key of the layout (pointers, manifests, WAL segments, snapshots)
// fails the test.
bool is_sst_object_key(std::string_view key);

// Appends one key part in its encoded form: "." -> "%2E", ".." -> "%2E%2E";
// otherwise control bytes, bytes >= 0x80 and " # % * / < > ? [ \ ] ^ ` { | } ~
// become "%" and two upper-case hex digits.
void append_encoded_key_part(std::string& out, std::string_view part);

// Resolves a descriptor path against an already encoded namespace root (the
// text snapshots keep): only the descriptor path's parts are encoded.
std::string resolve_descriptor_path(std::string_view namespace_root,
                                    std::string_view descriptor_path);

// `sst/level<L>/<file name>`: the relative path recorded in catalog records.
std::string sst_descriptor_path(uint32_t level, std::string_view file_name);

// File names of SST and sidecar objects. Scope, property and index names enter
// as they are; the key builder encodes them. Object ids are fresh version-7
// UUIDs (`new_object_id`); a node SST and its sidecars share one id.
namespace sst_file {

enum class EdgeDir : uint8_t { Fwd, Inv };
// Owner of a bloom sidecar: a node SST or a forward or inverse edge SST.
enum class BloomOwner : uint8_t { Nodes, EdgesFwd, EdgesInv };

inline Uuid new_object_id() { return Uuid::new_v7(); }

// <id>-nodes.parquet for the empty scope (flush), else <id>-nodes-<scope>.parquet.
std::string nodes(const Uuid& id, std::string_view scope);
// <id>-<nodes|edges-fwd|edges-inv>-<scope>.bloom (the "-" stays for an empty scope).
std::string bloom(const Uuid& id, BloomOwner owner, std::string_view scope);
// <id>-nodes.labelidx.bin
std::string label_index(const Uuid& id);
// <id>-nodes.nloc2
std::string node_locator(const Uuid& id);
// <id>-nodes-<scope>.idx_<p>.bin, or .idx_<p>.pidx when paged.
std::string unique_index(const Uuid& id, std::string_view scope, std::string_view property,
                         bool paged);
// <id>-nodes-<scope>.eqidx_<p>.bin, or .eqidx_<p>.pidx when paged.
std::string equality_index(const Uuid& id, std::string_view scope, std::string_view property,
                           bool paged);
// <id>-edges-<fwd|inv>-<scope>.csr, or .ep.csr when it carries an edge-point index.
std::string edges(const Uuid& id, EdgeDir dir, std::string_view scope, bool edge_point);
// The edge-point index that goes with an ".ep.csr" edge SST (a file name or a
// descriptor path): the final ".ep.csr" replaced by ".epidx"; nullopt when
// the name does not end in ".ep.csr".
std::optional<std::string> edge_point_index(std::string_view edge_sst_name);
// <id>-text-index-<name>.ft
std::string text_index(const Uuid& id, std::string_view name);
// <id>-vector-graph-<name>.vg
std::string vector_graph(const Uuid& id, std::string_view name);

}  // namespace sst_file

}  // namespace korvel
