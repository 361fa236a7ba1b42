/*
 * Runs whole vault loads against an in-memory store: a directory is walked, its notes are parsed,
 * links, embeds and tags are resolved to node ids, and nodes and edges are staged in a writer
 * session and committed. load_vault covers the way from the path to the closing commit; the
 * fixture's apply helper stops before that commit, so tests can look at staged edges. Report
 * counters, staged changes and stored nodes are compared with small vaults worked out by hand.
 * Embedders, stop requests, unique rules and syncs against known hashes are variations on the same
 * path.
 */
#include "korvel/markdown/load.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "korvel/core/blake3.h"
#include "korvel/markdown/dedupe_pairs.h"
#include "korvel/markdown/keys.h"
#include "korvel/markdown/walk.h"
#include "core/test_probe.h"
#include "korvel/storage/manifest/manifest_store.h"
#include "load/load_fixture.h"
#include "storage/session/session_fixture.h"

namespace korvel::load {
namespace {

using korvel::testing::Backend;
using korvel::testing::SessionStore;
using korvel::testing::TempDir;
using parse::note_id;

// One vault directory; files are written relative to it.
class Vault {
 public:
  void write(const std::string& rel, const std::string& content) {
    std::string dir;
    // Creates the parent directories from the outermost in. The result of mkdir is ignored, so a
    // directory that exists already does no harm.
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      ::mkdir(dir_.sub(rel.substr(0, slash)).c_str(), 0755);
    }
    std::ofstream(dir_.sub(rel), std::ios::binary) << content;
  }
  const std::string& path() const { return dir_.path(); }

 private:
  TempDir dir_;
};

std::map<std::string, uint64_t> as_map(const VaultLoadReport& r) {
  std::map<std::string, uint64_t> out;
  r.for_each([&](const char* k, uint64_t v) { out[k] = v; });
  return out;
}

// The report's nonzero counters.
std::map<std::string, uint64_t> nonzero(const VaultLoadReport& r) {
  // Tests compare this map as a whole, so a counter that should have stayed at zero fails them
  // too.
  std::map<std::string, uint64_t> out;
  r.for_each([&](const char* k, uint64_t v) {
    if (v != 0) out[k] = v;
  });
  return out;
}

class VaultLoad : public ::testing::Test {
 protected:
  // Declared before the session, which is opened from it and is therefore destroyed first.
  SessionStore store_{Backend::Memory};
  std::unique_ptr<WriterSession> s_ = store_.open();
  Vault vault_;

  VaultLoadReport load(const VaultLoadOptions& options = {}) {
    auto r = load_vault(*s_, vault_.path(), options);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    // A failed load is recorded above and an empty report returned, so the test goes on without
    // reading a value that is not there.
    return r ? *r : VaultLoadReport{};
  }
  // Staged edges of one type as (src, dst) with their schema versions, for
  // loads run through apply_vault without the closing commit.
  std::multiset<std::pair<parse::NodePair, uint64_t>> staged_edges(std::string_view type) {
    std::multiset<std::pair<parse::NodePair, uint64_t>> out;
    for (const StagedChange& c : s_->staged_changes()) {
      const MemKey::Edge* e = c.key.as_edge();
      if (e == nullptr || e->edge_type != type || !c.payload) continue;
      auto record = EdgeWriteRecord::from_json(*c.payload);
      EXPECT_TRUE(record);
      // Version 99 marks a record that did not parse, so the comparison with version 0 fails as
      // well.
      out.insert({{e->src, e->dst}, record ? record->schema_version : 99});
    }
    return out;
  }
  std::vector<NodeRecord> nodes(std::string_view label) {
    // Reads the committed state with the staged writes on top, so it serves tests that end in a
    // commit and tests that do not.
    auto r = s_->snapshot_with_staged().scan_label(label);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : std::vector<NodeRecord>{};
  }
  // Walks, parses and stages like a load but makes no closing commit. A non-null known map turns
  // the run into a sync, even when the map is empty.
  Result<VaultLoadReport, std::string> apply(const VaultLoadOptions& options,
                                             const KnownHashes* known = nullptr) {
    std::vector<parse::VaultFile> files;
    EXPECT_TRUE(parse::walk_vault(vault_.path(), vault_.path(), files));
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.path < b.path; });
    std::vector<parse::ParsedNote> notes;
    for (auto& f : files) notes.push_back(parse::parse_note(f.path, f.content));
    return apply_vault(notes, *s_, options, known);
  }
};

TEST_F(VaultLoad, ResolvesLinksAliasesEmbedsAndTags) {
  vault_.write("a.md", "Links [[b]], [[Bee]], [[a]] and [[nowhere]]; ![[b]] ![[gone]] #x/y/z\n");
  vault_.write("sub/b.md", "---\naliases: [Bee]\ntags: [x/y]\n---\nBack to [[A]].\n");
  VaultLoadOptions options;
  // Zero turns batch commits off, so the writes of this run stay staged for the checks below.
  options.commit_every = 0;
  auto r = apply(options);
  ASSERT_TRUE(r) << r.error();
  // Links count once per pair of notes: [[b]] and [[Bee]] are one, which with a to itself and b to
  // a makes 3. The tags x/y/z and x/y bring in their parents, giving 3 tag nodes and 2 subtag
  // edges, but just 2 note-to-tag edges, since a note is not linked to the parents of its tag.
  EXPECT_EQ(nonzero(*r), (std::map<std::string, uint64_t>{
                             {"notes_loaded", 2}, {"links_resolved", 3}, {"links_dangling", 1},
                             {"embeds_resolved", 1}, {"embeds_dangling", 1},
                             {"aliases_registered", 1}, {"tags_loaded", 3}, {"tag_links", 2},
                             {"subtag_edges", 2}}));
  const NodeId a = note_id("a"), b = note_id("b");
  using E = std::multiset<std::pair<parse::NodePair, uint64_t>>;
  // b by key and by alias from one note is one edge; vault edges carry
  // schema version 0.
  EXPECT_EQ(staged_edges("LINKS_TO"), (E{{{a, b}, 0}, {{a, a}, 0}, {{b, a}, 0}}));
  EXPECT_EQ(staged_edges("EMBEDS"), (E{{{a, b}, 0}}));
  const NodeId xyz = tag_id("x/y/z"), xy = tag_id("x/y"), x = tag_id("x");
  EXPECT_EQ(staged_edges("TAGGED"), (E{{{a, xyz}, 0}, {{b, xy}, 0}}));
  EXPECT_EQ(staged_edges("SUBTAG_OF"), (E{{{xyz, xy}, 0}, {{xy, x}, 0}}));
  const auto notes = nodes("Note");
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].schema_version, 1u);
  const auto tags = nodes("Tag");
  std::set<std::string> names;
  for (const NodeRecord& t : tags) names.insert(std::get<std::string>(t.properties.at("name").v));
  EXPECT_EQ(names, (std::set<std::string>{"x", "x/y", "x/y/z"}));
}

TEST_F(VaultLoad, PlaceholdersStandInForUnresolvedTargets) {
  vault_.write("a.md", "[[ghost]] ![[ghost]]\n");
  vault_.write("b.md", "[[Ghost]]\n");
  VaultLoadOptions options;
  options.placeholders = true;
  options.commit_every = 0;
  auto r = apply(options);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->placeholders_created, 1u);
  // An unresolved link still counts as dangling when a placeholder takes its place, although its
  // edge to the placeholder is staged: two notes link to ghost, giving 2 dangling, 0 resolved, 2
  // edges and one new node.
  EXPECT_EQ(r->links_dangling, 2u);
  EXPECT_EQ(r->links_resolved, 0u);
  EXPECT_EQ(r->embeds_dangling, 1u);
  EXPECT_EQ(r->embeds_resolved, 0u);
  EXPECT_EQ(staged_edges("LINKS_TO").size(), 2u);
  const auto notes = nodes("Note");
  auto ghost = std::find_if(notes.begin(), notes.end(), [](auto& n) { return n.id == note_id("ghost"); });
  ASSERT_NE(ghost, notes.end());
  // The whole map is compared, so a placeholder has no path, body or content hash.
  EXPECT_TRUE(property_map_eq(ghost->properties, PropertyMap{{"key", std::string("ghost")},
                                                             {"title", std::string("ghost")},
                                                             {"placeholder", true}}));
}

TEST_F(VaultLoad, CommitEveryCountsWritesAndTheLoadEndsDurable) {
  vault_.write("a.md", "[[b]]\n");
  vault_.write("b.md", "#t\n");
  struct Case {
    uint64_t commit_every;
    uint64_t batches;
  };
  // Five writes: two notes, one link, one tag, one tag edge.
  for (const Case c : {Case{0, 0}, Case{1, 5}, Case{2, 2}, Case{1000, 0}}) {
    SCOPED_TRACE(c.commit_every);
    // A new store per case keeps the nodes of the case before from satisfying the checks.
    SessionStore store(Backend::Memory);
    auto s = store.open();
    VaultLoadOptions options;
    options.commit_every = c.commit_every;
    auto r = load_vault(*s, vault_.path(), options);
    ASSERT_TRUE(r) << r.error().message;
    // With commit_every 2 the batches close after writes 2 and 4; the fifth goes into the closing
    // commit, which is not counted as a batch. With 1000 the closing commit takes all five.
    EXPECT_EQ(r->commit_batches, c.batches);
    EXPECT_TRUE(s->staged_entries().empty());
    EXPECT_EQ(s->snapshot().scan_label("Note")->size(), 2u);
  }
}

// Both names fold to the key foo and so to one node id. notes_loaded counts files and gives 2,
// while the store holds one node with the later note's properties.
TEST_F(VaultLoad, NameCollisionsShareOneNodeAndTheLaterPathWins) {
  vault_.write("a/Foo.md", "first\n");
  vault_.write("b/foo.md", "second\n");
  const auto report = load();
  EXPECT_EQ(report.name_collisions, 1u);
  EXPECT_EQ(report.notes_loaded, 2u);
  const auto notes = nodes("Note");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(std::get<std::string>(notes[0].properties.at("path").v), "b/foo.md");
}

// Notes sharing a key share their pairs: the dangling pairs the
// de-duplication drops leave no hole in the count of resolved links.
TEST_F(VaultLoad, CollidingNotesCountResolvedLinksOnce) {
  vault_.write("a/x.md", "[[ghost]] [[y]] ![[ghost]]\n");
  vault_.write("b/X.md", "[[ghost]] [[y]] ![[ghost]]\n");
  vault_.write("y.md", "\n");
  for (const bool placeholders : {false, true}) {
    SCOPED_TRACE(placeholders);
    SessionStore store(Backend::Memory);
    auto s = store.open();
    VaultLoadOptions options;
    options.placeholders = placeholders;
    auto r = load_vault(*s, vault_.path(), options);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->name_collisions, 1u);
    // Dangling links are counted for both notes, before repeated pairs are dropped, and resolved
    // links per distinct pair: the two [[ghost]] links give 2, the two [[y]] links give 1.
    EXPECT_EQ(r->links_dangling, 2u);
    EXPECT_EQ(r->links_resolved, 1u);
    EXPECT_EQ(r->embeds_dangling, 2u);
    EXPECT_EQ(r->embeds_resolved, 0u);
    EXPECT_EQ(r->placeholders_created, placeholders ? 1u : 0u);
  }
}

// good.md is readable, yet nothing of it is staged, because the walk must succeed before any write
// starts.
TEST_F(VaultLoad, AnUnreadableVaultFailsTheWalkAndStagesNothing) {
  vault_.write("good.md", "fine\n");
  // The text before \xff is 11 bytes long, which gives the index 11 in the message.
  vault_.write("bad.md", std::string("not utf-8: \xff\n"));
  auto r = load_vault(*s_, vault_.path(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, VaultLoadError::Kind::Load);
  // The walk's error, naming the file and why it failed, follows the vault.
  EXPECT_EQ(r.error().message, "walking vault at " + vault_.path() + ": reading " +
                                   vault_.path() + "/bad.md: stream did not contain valid "
                                   "UTF-8: invalid utf-8 sequence of 1 bytes from index 11");
  EXPECT_TRUE(s_->staged_entries().empty());
  auto missing = load_vault(*s_, vault_.path() + "/nope", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "walking vault at " + vault_.path() + "/nope: listing " +
                                         vault_.path() + "/nope: No such file or directory");
}

// The walk asks the context before each entry, the parse before each note
// and the staging after each write: a stop ends the load there, with the
// writes before it staged or committed whole.
TEST_F(VaultLoad, AStoppedLoadEndsBetweenTwoWrites) {
  for (int i = 0; i < 6; ++i) vault_.write("n" + std::to_string(i) + ".md", "note\n");
  // Six files give 6 checks in the walk and 6 in the parse, so stops 1 and 6 fall in the walk, 7
  // and 12 in the parse, and 13 and 16 after writes 1 and 4.
  for (uint64_t trip_at : {1, 6, 7, 12, 13, 16}) {
    SCOPED_TRACE(trip_at);
    SessionStore store(Backend::Memory);
    auto s = store.open();
    korvel::testing::TestProbe probe(trip_at);
    ReadContext ctx = probe.context();
    VaultLoadOptions options;
    options.commit_every = 2;
    options.ctx = &ctx;
    auto r = load_vault(*s, vault_.path(), options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, VaultLoadError::Kind::Load);
    EXPECT_EQ(r.error().message, kVaultLoadCancelled);
    const size_t written = trip_at > 12 ? trip_at - 12 : 0;
    const size_t committed = s->snapshot().scan_label("Note")->size();
    // The check after a write comes before the batch commit, so a stop there leaves the batch just
    // filled staged: of 4 writes, (4 - 1) / 2 * 2 = 2 are committed and 2 stay staged.
    EXPECT_EQ(committed, written == 0 ? 0 : (written - 1) / 2 * 2);
    EXPECT_EQ(committed + s->staged_entries().size(), written);
  }
}

TEST_F(VaultLoad, UniqueRulesHoldForVaultNodes) {
  korvel::testing::declare_unique(*s_, store_, "Note", "title");
  vault_.write("a.md", "---\ntitle: Same\n---\n");
  vault_.write("b.md", "---\ntitle: Same\n---\n");
  auto r = load_vault(*s_, vault_.path(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message,
            "precondition failed: Note.title = Str(\"Same\") already exists (unique constraint)");
  // Reloading one note over itself is no collision.
  s_->discard_staged();
  Vault single;
  single.write("a.md", "---\ntitle: Same\n---\n");
  ASSERT_TRUE(load_vault(*s_, single.path(), {}));
  // The second load writes a.md under the same node id, so the title it stored before is not
  // counted against it.
  ASSERT_TRUE(load_vault(*s_, single.path(), {}));
}

// An embedder that returns what the test tells it to.
class FakeEmbedder : public Embedder {
 public:
  std::string model = "m1";
  std::optional<std::string> failure;
  int drop = 0;  // results to leave off the end
  std::vector<std::string> seen;

  std::string id() override { return model; }
  Result<std::vector<std::optional<std::vector<float>>>, std::string> embed(
      const std::vector<std::string>& texts) override {
    if (failure) return unexpected(*failure);
    seen = texts;
    std::vector<std::optional<std::vector<float>>> out;
    // Ends drop entries early: with drop at 1, two texts get one result.
    for (size_t i = 0; i + drop < texts.size(); ++i) {
      // An empty optional says that this text has no vector; the note itself is still stored.
      if (texts[i].starts_with("skip")) {
        out.emplace_back();
      } else {
        out.emplace_back(std::vector<float>{static_cast<float>(texts[i].size()), 1.0f});
      }
    }
    return out;
  }
};

TEST_F(VaultLoad, AnEmbedderAddsVectorsToTheNotesItEmbeds) {
  vault_.write("alpha.md", "body text\n");
  vault_.write("empty.md", "");
  vault_.write("skip.md", "anything\n");
  auto embedder = std::make_shared<FakeEmbedder>();
  VaultLoadOptions options;
  options.embedder = embedder;
  auto r = load_vault(*s_, vault_.path(), options);
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_EQ(embedder->seen.size(), 3u);
  // The embedded text is the title, a line break and the body; with an empty body the title stands
  // alone.
  EXPECT_EQ(embedder->seen[0], "alpha\nbody text\n");
  EXPECT_EQ(embedder->seen[1], "empty");
  for (const NodeRecord& n : nodes("Note")) {
    const std::string stem = std::get<std::string>(n.properties.at("key").v);
    SCOPED_TRACE(stem);
    if (stem == "skip") {
      EXPECT_FALSE(n.properties.contains("embedding"));
      continue;
    }
    EXPECT_EQ(std::get<std::string>(n.properties.at("embedding_model").v), "m1");
    EXPECT_EQ(std::get<std::vector<float>>(n.properties.at("embedding").v).size(), 2u);
  }
}

TEST_F(VaultLoad, EmbedderFailuresAndShortAnswersEndTheLoad) {
  vault_.write("a.md", "x\n");
  vault_.write("b.md", "y\n");
  auto embedder = std::make_shared<FakeEmbedder>();
  VaultLoadOptions options;
  options.embedder = embedder;
  embedder->failure = "model offline";
  auto failed = load_vault(*s_, vault_.path(), options);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "model offline");
  embedder->failure.reset();
  embedder->drop = 1;
  auto short_answer = load_vault(*s_, vault_.path(), options);
  ASSERT_FALSE(short_answer);
  // Results carry no key and are matched to texts by position, so an answer with one missing could
  // not be assigned and is refused by its count.
  EXPECT_EQ(short_answer.error().message, "embedder returned 1 results for 2 texts");
  EXPECT_TRUE(s_->staged_entries().empty());
}

TEST_F(VaultLoad, EmbeddingsOfTheWrongDimensionAreRefusedAndNothingStays) {
  // Commits a new manifest through the session, built on the base it hands in, that declares a
  // vector index of 3 dimensions for Note.embedding. The embedder below gives 2, so the load must
  // be refused.
  auto declared = s_->install_compaction<int>(
      [&](const ManifestState& base, const WriterIdentity& id, WriterSession&)
          -> Result<std::pair<ManifestState, int>, StorageError> {
        Manifest next = base.manifest.successor(id.writer_id);
        next.vector_indexes.push_back(
            VectorIndexDescriptor{"note_emb", "Note", "embedding", 3, VectorMetric::Cosine, 8, 16, 1.2f});
        auto state = ManifestStore(store_.handle()).commit(std::move(next), id, base);
        if (!state) return unexpected(std::move(state).error());
        return std::pair{std::move(*state), 0};
      });
  ASSERT_TRUE(declared) << declared.error().to_string();
  vault_.write("a.md", "x\n");
  VaultLoadOptions options;
  options.embedder = std::make_shared<FakeEmbedder>();  // two dimensions
  auto r = load_vault(*s_, vault_.path(), options);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("Note.embedding embedding has dim 2 but vector index `note_emb` declares 3 "
                                   "(dimension constraint)"),
            std::string::npos)
      << r.error().message;
  EXPECT_TRUE(s_->staged_entries().empty());
  EXPECT_TRUE(nodes("Note").empty());
}

TEST_F(VaultLoad, ASyncSkipsUnchangedNotesButRestagesTheirEdges) {
  vault_.write("a.md", "[[b]] #t\n");
  vault_.write("b.md", "plain\n");
  ASSERT_TRUE(load_vault(*s_, vault_.path(), {}));
  // Maps a note's key to its stored content hash; a note whose content still has that hash is not
  // written again.
  KnownHashes known;
  for (const NodeRecord& n : nodes("Note")) {
    known.emplace(std::get<std::string>(n.properties.at("key").v),
                  std::get<std::string>(n.properties.at("content_hash").v));
  }
  VaultLoadOptions options;
  options.commit_every = 0;
  auto unchanged = apply(options, &known);
  ASSERT_TRUE(unchanged) << unchanged.error();
  // notes_loaded is absent and therefore zero, as both hashes match, but the link, the tag and the
  // tag edge are staged again.
  EXPECT_EQ(nonzero(*unchanged), (std::map<std::string, uint64_t>{
                                     {"links_resolved", 1}, {"tags_loaded", 1}, {"tag_links", 1}}));
  EXPECT_EQ(staged_edges("LINKS_TO").size(), 1u);
  s_->discard_staged();
  // A key without a stored hash, and a changed note, are written.
  known["a"] = std::nullopt;
  vault_.write("b.md", "changed\n");
  auto changed = apply(options, &known);
  ASSERT_TRUE(changed) << changed.error();
  // a counts because its stored hash is unknown, b because its content no longer matches.
  EXPECT_EQ(changed->notes_loaded, 2u);
  // Drops the staged writes so that the next apply starts from the first load's commit, where b is
  // still stored.
  s_->discard_staged();
  // A sync mirrors the vault even without prune.
  known.clear();
  ::unlink((vault_.path() + "/b.md").c_str());
  auto mirrored = apply(options, &known);
  ASSERT_TRUE(mirrored) << mirrored.error();
  // b is in the store and no longer in the vault; the known map is empty, so pruning does not
  // depend on what it lists.
  EXPECT_EQ(mirrored->notes_pruned, 1u);
}

TEST_F(VaultLoad, ASyncRefusesAnotherEmbedderThanTheStoredOne) {
  vault_.write("a.md", "x\n");
  auto first = std::make_shared<FakeEmbedder>();
  VaultLoadOptions options;
  options.embedder = first;
  ASSERT_TRUE(load_vault(*s_, vault_.path(), options));
  auto second = std::make_shared<FakeEmbedder>();
  second->model = "m2";
  options.embedder = second;
  KnownHashes known;
  // The model name that the first load stored with its notes is compared with the current
  // embedder's id. The known map is empty, but passing it is what makes this a sync.
  auto refused = apply(options, &known);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "this namespace was embedded with `m1`, but the current embedder is `m2`. Switching "
            "embedders requires a full re-embed: re-run the load with --prune (a prune-load), not a sync.");
  EXPECT_TRUE(s_->staged_entries().empty());
  // Embedders are told apart by id alone: this is another object, yet with the stored name it
  // passes.
  second->model = "m1";
  EXPECT_TRUE(apply(options, &known));
}

TEST(TagId, IsTheHashOfTheMarkedName) {
  blake3::Hasher h;
  // The length is given because the NUL bytes would otherwise end the string early: 1 + 3 + 1 + 4
  // = 9. The marker keeps a tag's id apart from that of a note, which hashes the bare key.
  h.update(std::string_view("\0tag\0Idea", 9));
  EXPECT_EQ(tag_id("Idea"), NodeId::from_bytes(h.finalize().data()));
  EXPECT_NE(tag_id("Idea"), tag_id("idea"));
}

}  // namespace
}  // namespace korvel::load
