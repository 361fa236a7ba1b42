// The vault load: a directory of markdown notes becomes note nodes, link
// and embed edges, and shared Tag nodes with TAGGED and SUBTAG_OF edges,
// staged through the writer session and committed every `commit_every`
// writes and once more at the end. Optionally it mirrors the vault
// (tombstoning what the vault no longer produces), adds placeholder nodes
// for unresolved targets, skips unchanged notes (known content hashes) and
// stores embeddings from an outside embedder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "korvel/core/keyed_hash.h"
#include "korvel/core/node_id.h"
#include "korvel/core/result.h"
#include "korvel/markdown/note.h"
#include "korvel/storage/error.h"

namespace korvel {

class ReadContext;
class WriterSession;

namespace load {

// Turns note texts into vectors. embed() yields one result per text, in
// order, each a vector or nothing, or fails with a message.
class Embedder {
 public:
  virtual ~Embedder() = default;
  virtual std::string id() = 0;
  virtual Result<std::vector<std::optional<std::vector<float>>>, std::string> embed(
      const std::vector<std::string>& texts) = 0;
};

struct VaultLoadOptions {
  std::string label = "Note";
  std::string edge_type = "LINKS_TO";
  uint64_t commit_every = 1000;  // 0: no commit inside the load
  std::shared_ptr<Embedder> embedder;
  bool prune = false;
  bool placeholders = false;
  // The caller's context, tested while the vault is walked and parsed and
  // after every staged write; a stopped load fails with kVaultLoadCancelled
  // (what it staged stays staged, what it committed stays committed).
  const ReadContext* ctx = nullptr;
};

inline constexpr const char* kVaultLoadCancelled = "vault load cancelled";

struct VaultLoadReport {
  uint64_t notes_loaded = 0;
  uint64_t links_resolved = 0;
  uint64_t links_dangling = 0;
  uint64_t embeds_resolved = 0;
  uint64_t embeds_dangling = 0;
  uint64_t name_collisions = 0;
  uint64_t aliases_registered = 0;
  uint64_t notes_pruned = 0;
  uint64_t links_pruned = 0;
  uint64_t embeds_pruned = 0;
  uint64_t placeholders_created = 0;
  uint64_t tags_loaded = 0;
  uint64_t tag_links = 0;
  uint64_t tags_pruned = 0;
  uint64_t tag_links_pruned = 0;
  uint64_t subtag_edges = 0;
  uint64_t subtag_edges_pruned = 0;
  uint64_t commit_batches = 0;

  // (key, value) in the report's fixed order.
  void for_each(const std::function<void(const char*, uint64_t)>& f) const;
};

// Note key -> the content hash an earlier load stored for it, if any.
using KnownHashes = std::unordered_map<std::string, std::optional<std::string>, KeyedHash, std::equal_to<>>;

// How a load ended without a report: a failure of the load itself (walk,
// staging, commits inside the load, scans, embedder), or of its closing
// commit.
struct VaultLoadError {
  enum class Kind : uint8_t { Load, ClosingCommit };
  Kind kind = Kind::Load;
  std::string message;  // Load
  std::optional<StorageError> storage;  // ClosingCommit
};

// Walks and parses the whole vault at `path`, runs the loader core and
// commits. The caller holds the writer mutex.
Result<VaultLoadReport, VaultLoadError> load_vault(WriterSession& session, const std::string& path,
                                                   const VaultLoadOptions& options);

// The loader core over notes in path order. It commits only in
// maybe_commit; what it staged last is the caller's to commit.
Result<VaultLoadReport, std::string> apply_vault(const std::vector<parse::ParsedNote>& notes,
                                                 WriterSession& session,
                                                 const VaultLoadOptions& options,
                                                 const KnownHashes* known_hashes);

// The step after every staged write: commits once `commit_every` writes
// have piled up since the last commit.
Result<void, std::string> maybe_commit(WriterSession& session, const VaultLoadOptions& options,
                                       uint64_t& staged_writes, VaultLoadReport& report);

// The id of a tag: the first 16 bytes of BLAKE3("\0tag\0" + name).
NodeId tag_id(std::string_view name);

}  // namespace load
}  // namespace korvel
