/*
 * Resolves the parsed vault in memory, then writes the outcome through a WriterSession. load_vault
 * reads, sorts and parses the files and hands the notes to apply_vault, which turns links, embeds
 * and tags into one Resolved value, mirrors the vault if asked, and stages nodes and edges from
 * it. The staging loops share one staged_writes counter by reference and call maybe_commit after
 * each write, so one batch can span several kinds of write. Writes still uncommitted when
 * apply_vault returns are left to the closing commit in load_vault.
 */
#include "korvel/markdown/load.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "korvel/core/blake3.h"
#include "korvel/core/read_context.h"
#include "korvel/markdown/dedupe_pairs.h"
#include "korvel/markdown/keys.h"
#include "korvel/markdown/prune.h"
#include "korvel/markdown/walk.h"
#include "korvel/query/write/merge_staging.h"
#include "korvel/storage/session/writer_session.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel::load {

namespace {

using parse::NodePair;
using parse::ParsedNote;

// The vault resolved in memory, before anything is staged.
struct Resolved {
  // (source id, target id). Dangling targets appear here only when placeholders are on; otherwise
  // their pairs are dropped and just counted.
  std::vector<NodePair> links;
  std::vector<NodePair> embeds;
  // Filled by links and embeds alike, so a target missing for both gets one node. Empty unless
  // options.placeholders is set.
  std::map<NodeId, std::string> placeholders;  // target id -> target key
  std::map<NodeId, std::string> tags;          // tag id -> tag name
  // (note id, tag id), with the tag as written in the note. Its ancestors are reached through
  // subtags, not by pairs of their own.
  std::vector<NodePair> tagged;
  // (child tag id, parent tag id). A set, because many notes walk up the same hierarchy and each
  // step must be staged once.
  std::set<NodePair> subtags;
};

using KeySet = std::unordered_set<std::string, KeyedHash, std::equal_to<>>;
using AliasMap = std::unordered_map<std::string, NodeId, KeyedHash, std::equal_to<>>;

// Looks each key up among the note keys first and the aliases second, so a note's own key beats
// another note's alias. With keys {a, b} and alias x of b, the list [b, x, z] gives two pairs and
// one dangling target; with placeholders on, z gives a third pair. Called once for links and once
// for embeds, with separate pair lists and counters but the same placeholder map.
void resolve_targets(const ParsedNote& note, const std::vector<std::string>& keys,
                     const KeySet& key_set, const AliasMap& aliases, bool placeholders,
                     std::vector<NodePair>& pairs, std::map<NodeId, std::string>& placeholder_map,
                     uint64_t& dangling) {
  for (const std::string& key : keys) {
    if (key_set.contains(key)) {
      pairs.emplace_back(note.id, parse::note_id(key));
    } else if (auto it = aliases.find(key); it != aliases.end()) {
      pairs.emplace_back(note.id, it->second);
    } else {
      // Counts list entries before any de-duplication, so several notes pointing at one missing
      // key each add to it, while the placeholder map holds that key once.
      ++dangling;
      if (placeholders) {
        // The same function of the key as in the resolved case above. When a note with this key
        // turns up in a later load, links by key still lead to the same node id.
        const NodeId target = parse::note_id(key);
        pairs.emplace_back(note.id, target);
        placeholder_map.try_emplace(target, key);
      }
    }
  }
}

// Registers a tag and all its ancestors by cutting the name at its last slash until none is left.
// For "a/b/c" it stores the tags a/b/c, a/b and a, the edges a/b/c to a/b and a/b to a, and one
// tagged pair for a/b/c.
void resolve_tags(const ParsedNote& note, Resolved& out) {
  for (const std::string& name : note.tags) {
    const NodeId id = tag_id(name);
    out.tags.try_emplace(id, name);
    out.tagged.emplace_back(note.id, id);
    std::string_view current = name;
    for (;;) {
      const size_t slash = current.rfind('/');
      // A slash at position 0 also ends the walk, since cutting there would leave an empty parent
      // name: "/a" has no parent.
      if (slash == std::string_view::npos || slash == 0) break;
      const std::string_view parent = current.substr(0, slash);
      const NodeId parent_id = tag_id(parent);
      out.tags.try_emplace(parent_id, std::string(parent));
      out.subtags.emplace(tag_id(current), parent_id);
      current = parent;
    }
  }
}

// Steps 1 to 5: keys, aliases, links, embeds and tags.
Resolved resolve(const std::vector<ParsedNote>& notes, const VaultLoadOptions& options,
                 VaultLoadReport& report) {
  // Must hold every key before the alias loop starts; otherwise an alias could claim a key that a
  // later note owns.
  KeySet key_set;
  for (const ParsedNote& note : notes) {
    // Each note after the first with the same key counts once: three notes sharing a key make two
    // collisions.
    if (!key_set.insert(note.key).second) ++report.name_collisions;
  }
  AliasMap aliases;
  for (const ParsedNote& note : notes) {
    for (const std::string& alias : note.aliases) {
      // The first note in the given order keeps an alias, and an alias equal to a note key is
      // ignored. Because of this, the order of `notes` affects where links lead.
      if (key_set.contains(alias) || aliases.contains(alias)) continue;
      aliases.emplace(alias, note.id);
      ++report.aliases_registered;
    }
  }
  Resolved out;
  for (const ParsedNote& note : notes) {
    resolve_targets(note, note.links, key_set, aliases, options.placeholders, out.links,
                    out.placeholders, report.links_dangling);
    resolve_targets(note, note.embeds, key_set, aliases, options.placeholders, out.embeds,
                    out.placeholders, report.embeds_dangling);
  }
  // Two aliases of one note, both linked from the same source, resolve to the same pair, so
  // repeats have to go before the pairs are staged and counted.
  parse::dedupe_pairs(out.links);
  parse::dedupe_pairs(out.embeds);
  for (const ParsedNote& note : notes) resolve_tags(note, out);
  return out;
}

// The pairs whose target is a note of the vault. Counted, not derived from
// the dangling count: notes sharing a key share their dangling pairs too,
// and those the de-duplication dropped are not in the list.
uint64_t pairs_to_notes(const std::vector<NodePair>& pairs,
                        const std::map<NodeId, std::string>& placeholders) {
  uint64_t n = 0;
  for (const NodePair& pair : pairs) {
    if (!placeholders.contains(pair.second)) ++n;
  }
  return n;
}

// Built from all notes, including those a sync later skips as unchanged, and from the
// placeholders. Leaving either out would make mirroring take live nodes for ones the vault no
// longer produces.
DesiredSets desired_sets(const std::vector<ParsedNote>& notes, const Resolved& r) {
  DesiredSets d;
  for (const ParsedNote& note : notes) d.notes.insert(note.id);
  for (const auto& [id, key] : r.placeholders) d.notes.insert(id);
  d.links.insert(r.links.begin(), r.links.end());
  d.embeds.insert(r.embeds.begin(), r.embeds.end());
  for (const auto& [id, name] : r.tags) d.tags.insert(id);
  d.tagged.insert(r.tagged.begin(), r.tagged.end());
  d.subtags = r.subtags;
  return d;
}

// A breached uniqueness rule reads as the precondition it is; every other
// failure as its storage error's text.
std::string staging_message(const QueryError& e) {
  if (const auto* v = e.get_if<QueryError::ConstraintViolation>()) {
    return StorageError::precondition(v->message).to_string();
  }
  if (const auto* s = e.get_if<StorageError>()) return s->to_string();
  return e.to_string();
}

// The embedder check of a sync: the identity stored on the first node (by
// id) of the label that carries one must be the current embedder's.
Result<void, std::string> check_embedder(WriterSession& session, const VaultLoadOptions& options) {
  Snapshot snapshot = session.snapshot();
  // Only this one property is asked for, as nothing else of the node is read.
  const std::optional<std::vector<std::string>> projection(std::vector<std::string>{"embedding_model"});
  auto nodes = snapshot.scan_label_filtered(options.label, projection, {});
  if (!nodes) return unexpected("scan " + options.label + " embedder id: " + nodes.error().to_string());
  for (const NodeRecord& node : *nodes) {
    auto it = node.properties.find("embedding_model");
    if (it == node.properties.end()) continue;
    const auto* stored = it->second.get_if<std::string>();
    // Nodes without a model string are passed over: stage_notes writes embedding_model only beside
    // a vector, so a note that got none says nothing about the embedder. If no node carries one,
    // the check passes.
    if (stored == nullptr) continue;
    const std::string current = options.embedder->id();
    if (*stored != current) {
      return unexpected("this namespace was embedded with `" + *stored +
                        "`, but the current embedder is `" + current +
                        "`. Switching embedders requires a full re-embed: re-run the load with "
                        "--prune (a prune-load), not a sync.");
    }
    return {};
  }
  return {};
}

// Whether a sync keeps `note` from being written: its stored hash equals
// its content hash.
bool unchanged(const ParsedNote& note, const KnownHashes* known) {
  // Every doubtful case returns false, which means write the note: no known hashes at all, a key
  // not among them, an entry without a hash, or a note whose content_hash is absent or not a
  // string.
  if (known == nullptr) return false;
  auto it = known->find(note.key);
  if (it == known->end() || !it->second) return false;
  auto hash = note.properties.find("content_hash");
  if (hash == note.properties.end()) return false;
  const auto* text = hash->second.get_if<std::string>();
  return text != nullptr && *text == *it->second;
}

// The text given to the embedder: the stem, a newline and the body, or the stem alone when the
// body is missing, empty or not a string.
std::string embed_text(const ParsedNote& note) {
  auto body = note.properties.find("body");
  if (body != note.properties.end()) {
    if (const auto* text = body->second.get_if<std::string>(); text != nullptr && !text->empty()) {
      return note.stem + "\n" + *text;
    }
  }
  return note.stem;
}

// Step 8: the notes to write, with their vectors when an embedder is set.
Result<void, std::string> stage_notes(const std::vector<ParsedNote>& notes, WriterSession& session,
                                      const VaultLoadOptions& options, const KnownHashes* known,
                                      writer::NodeRowStager& stager, uint64_t& staged_writes,
                                      VaultLoadReport& report) {
  // Pointers into `notes`, which must stay unmoved until the loop below ends. The positions here,
  // in `texts` and in `vectors` correspond one to one.
  std::vector<const ParsedNote*> to_write;
  for (const ParsedNote& note : notes) {
    if (!unchanged(note, known)) to_write.push_back(&note);
  }
  std::vector<std::optional<std::vector<float>>> vectors;
  std::string model;
  if (options.embedder) {
    std::vector<std::string> texts;
    texts.reserve(to_write.size());
    for (const ParsedNote* note : to_write) texts.push_back(embed_text(*note));
    // One call for all notes to write, made before the first of them is staged, so an embedder
    // failure leaves no note half of the way in. With nothing to write it still receives an empty
    // list and must return an empty one.
    auto embedded = options.embedder->embed(texts);
    if (!embedded) return unexpected(std::move(embedded).error());
    // Anything but one result per text cannot be matched to the notes.
    if (embedded->size() != texts.size()) {
      return unexpected("embedder returned " + std::to_string(embedded->size()) + " results for " +
                        std::to_string(texts.size()) + " texts");
    }
    vectors = std::move(*embedded);
    model = options.embedder->id();
  }
  for (size_t i = 0; i < to_write.size(); ++i) {
    const ParsedNote& note = *to_write[i];
    PropertyMap properties = note.properties;
    // The bound covers a load without an embedder, where `vectors` is empty. A missing vector for
    // one note is no error: the note is stored without the two embedding properties.
    if (i < vectors.size() && vectors[i]) {
      properties.insert_or_assign("embedding", PropertyValue(std::move(*vectors[i])));
      properties.insert_or_assign("embedding_model", PropertyValue(model));
    }
    auto staged = stager.stage(note.id, std::move(properties));
    if (!staged) return unexpected(staging_message(staged.error()));
    // Counts notes actually staged; those skipped as unchanged are not included.
    ++report.notes_loaded;
    KORVEL_TRY(maybe_commit(session, options, staged_writes, report));
  }
  return {};
}

// `pairs` is generic because links, embeds and tagged arrive as vectors and subtags as a set.
Result<void, std::string> stage_edges(WriterSession& session, const VaultLoadOptions& options,
                                      std::string_view edge_type, const auto& pairs,
                                      uint64_t& staged_writes, VaultLoadReport& report) {
  for (const auto& [src, dst] : pairs) {
    // Vault edges carry no properties and schema version 0.
    auto lsn = session.upsert_edge(edge_type, src, dst, EdgeWriteRecord{{}, 0});
    if (!lsn) return unexpected(lsn.error().to_string());
    KORVEL_TRY(maybe_commit(session, options, staged_writes, report));
  }
  return {};
}

}  // namespace

// A counter added to the struct reaches callers of this method only if it is listed here as well.
void VaultLoadReport::for_each(const std::function<void(const char*, uint64_t)>& f) const {
  f("notes_loaded", notes_loaded);
  f("links_resolved", links_resolved);
  f("links_dangling", links_dangling);
  f("embeds_resolved", embeds_resolved);
  f("embeds_dangling", embeds_dangling);
  f("name_collisions", name_collisions);
  f("aliases_registered", aliases_registered);
  f("notes_pruned", notes_pruned);
  f("links_pruned", links_pruned);
  f("embeds_pruned", embeds_pruned);
  f("placeholders_created", placeholders_created);
  f("tags_loaded", tags_loaded);
  f("tag_links", tag_links);
  f("tags_pruned", tags_pruned);
  f("tag_links_pruned", tag_links_pruned);
  f("subtag_edges", subtag_edges);
  f("subtag_edges_pruned", subtag_edges_pruned);
  f("commit_batches", commit_batches);
}

NodeId tag_id(std::string_view name) {
  blake3::Hasher hasher;
  // The explicit length is required: the literal starts with a NUL, so measuring it as a C string
  // would give zero bytes and drop the prefix from the hash. Changing the prefix changes the id of
  // every tag.
  hasher.update(std::string_view("\0tag\0", 5));
  hasher.update(name);
  return NodeId::from_bytes(hasher.finalize().data());
}

Result<void, std::string> maybe_commit(WriterSession& session, const VaultLoadOptions& options,
                                       uint64_t& staged_writes, VaultLoadReport& report) {
  // Tested before the write is counted, so a stopped load does not start another commit.
  if (ReadContext::check(options.ctx) != ReadContext::Status::Ok) return unexpected(std::string(kVaultLoadCancelled));
  ++staged_writes;
  // With commit_every = 3, the first two writes return here and the third commits and resets the
  // counter. With 0 the counter only grows.
  if (options.commit_every == 0 || staged_writes < options.commit_every) return {};
  auto committed = session.commit_batch();
  if (!committed) return unexpected(committed.error().to_string());
  ++report.commit_batches;
  staged_writes = 0;
  return {};
}

Result<VaultLoadReport, std::string> apply_vault(const std::vector<ParsedNote>& notes,
                                                 WriterSession& session,
                                                 const VaultLoadOptions& options,
                                                 const KnownHashes* known_hashes) {
  // Runs before anything is staged, so a mismatch leaves the session untouched. Without known
  // hashes every note goes to the embedder again, and no check is made.
  if (known_hashes != nullptr && options.embedder) KORVEL_TRY(check_embedder(session, options));
  VaultLoadReport report;
  const Resolved r = resolve(notes, options, report);
  uint64_t staged_writes = 0;
  // A sync, meaning known hashes were passed, mirrors the vault even when prune is off.
  if (options.prune || known_hashes != nullptr) {
    KORVEL_TRY(mirror_vault(session, options, desired_sets(notes, r), staged_writes, report));
  }
  writer::NodeRowStager note_stager(session, options.label, 1);
  KORVEL_TRY(stage_notes(notes, session, options, known_hashes, note_stager, staged_writes, report));
  for (const auto& [id, key] : r.placeholders) {
    // A placeholder has only its key to show, so that serves as the title too; the flag tells it
    // from a real note.
    PropertyMap properties{{"key", PropertyValue(key)},
                           {"title", PropertyValue(key)},
                           {"placeholder", PropertyValue(true)}};
    auto staged = note_stager.stage(id, std::move(properties));
    if (!staged) return unexpected(staging_message(staged.error()));
    ++report.placeholders_created;
    KORVEL_TRY(maybe_commit(session, options, staged_writes, report));
  }
  KORVEL_TRY(stage_edges(session, options, options.edge_type, r.links, staged_writes, report));
  report.links_resolved = pairs_to_notes(r.links, r.placeholders);
  KORVEL_TRY(stage_edges(session, options, "EMBEDS", r.embeds, staged_writes, report));
  report.embeds_resolved = pairs_to_notes(r.embeds, r.placeholders);
  // The Tag label and the EMBEDS, TAGGED and SUBTAG_OF types are fixed; only the note label and
  // the link edge type come from the options.
  writer::NodeRowStager tag_stager(session, "Tag", 1);
  for (const auto& [id, name] : r.tags) {
    auto staged = tag_stager.stage(id, PropertyMap{{"name", PropertyValue(name)}});
    if (!staged) return unexpected(staging_message(staged.error()));
    ++report.tags_loaded;
    KORVEL_TRY(maybe_commit(session, options, staged_writes, report));
  }
  // May be set ahead of the staging, because a failure returns a message and discards the report.
  report.tag_links = r.tagged.size();
  KORVEL_TRY(stage_edges(session, options, "TAGGED", r.tagged, staged_writes, report));
  report.subtag_edges = r.subtags.size();
  KORVEL_TRY(stage_edges(session, options, "SUBTAG_OF", r.subtags, staged_writes, report));
  return report;
}

Result<VaultLoadReport, VaultLoadError> load_vault(WriterSession& session, const std::string& path,
                                                   const VaultLoadOptions& options) {
  auto failed = [](std::string message) {
    return unexpected(VaultLoadError{VaultLoadError::Kind::Load, std::move(message), std::nullopt});
  };
  auto stopped = [&] { return ReadContext::check(options.ctx) != ReadContext::Status::Ok; };
  std::vector<parse::VaultFile> files;
  if (auto walked = parse::walk_vault(path, path, files, options.ctx); !walked) {
    // A walk cut short by the context also comes back as an error, so the context is asked first
    // to report it as a cancellation.
    if (stopped()) return failed(kVaultLoadCancelled);
    return failed("walking vault at " + path + ": " + walked.error().to_string());
  }
  // Fixes the note order whatever order the walk produced, so that the same vault gives each
  // contested alias to the same note every time.
  std::sort(files.begin(), files.end(), [](const parse::VaultFile& a, const parse::VaultFile& b) {
    return a.path < b.path;
  });
  std::vector<ParsedNote> notes;
  notes.reserve(files.size());
  for (const parse::VaultFile& file : files) {
    if (stopped()) return failed(kVaultLoadCancelled);
    notes.push_back(parse::parse_note(file.path, file.content));
  }
  // Drops the file contents before staging begins; parsed notes must therefore own whatever they
  // keep.
  files.clear();
  auto report = apply_vault(notes, session, options, nullptr);
  if (!report) return failed(std::move(report).error());
  // Commits what is left since the last batch. It is not counted in commit_batches, and its
  // failure keeps the StorageError itself, whereas commits inside the load are reduced to text.
  auto committed = session.commit_batch();
  if (!committed) {
    return unexpected(VaultLoadError{VaultLoadError::Kind::ClosingCommit, {}, std::move(committed).error()});
  }
  return std::move(*report);
}

}  // namespace korvel::load
