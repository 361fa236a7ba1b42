// Vault parsing on a synthetic vault of 10 000 notes: the walk (files listed
// and read from a scratch directory) and parse_note, in notes per second
// and MB per second, plus the parts parse_note is made of.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "korvel/markdown/frontmatter.h"
#include "korvel/markdown/markdown_scan.h"
#include "korvel/markdown/note.h"
#include "korvel/markdown/walk.h"

namespace {

using namespace korvel::parse;
using Clock = std::chrono::steady_clock;

// This is also the range of the numbers that make_note picks, so each [[Note n]] link it writes in
// the prose names a note of the vault.
constexpr size_t kNotes = 10'000;
constexpr size_t kFolders = 50;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// A note of typical shape: frontmatter with tags and aliases, a few
// paragraphs with wikilinks, embeds, markdown links and tags, a list and a
// fenced code block.
std::string make_note(size_t i, std::mt19937_64& rng) {
  // Draws a note number from 0 to 9999 as text, a new one at each call.
  auto pick = [&] { return std::to_string(rng() % kNotes); };
  // The related link is quoted because bare [[...]] in YAML would be read as a nested list.
  std::string s = "---\ntitle: Note " + std::to_string(i) +
                  "\ntags: [project/alpha, status/" + pick() + "]\naliases: [Alias " +
                  std::to_string(i) + "]\ncreated: 2024-01-02\nrating: 4.5\nrelated: \"[[Note " +
                  pick() + "]]\"\n---\n";
  s += "# Heading " + std::to_string(i) + "\n\n";
  for (int p = 0; p < 4; ++p) {
    s += "Some prose with a [[Note " + pick() + "]] link, an ![[image" + pick() +
         ".png]] embed, a [markdown link](Note%20" + pick() + ".md) and #tag" + pick() +
         " plus `inline code` and *emphasis*. More words follow to give the paragraph a "
         "realistic length for a personal knowledge base.\n\n";
  }
  s += "- item one [[Note " + pick() + "|shown]]\n- item two #todo\n\n";
  // The fenced block holds text that looks like a link and a tag but is code in Markdown, so a
  // parser has to tell fences from prose.
  s += "```python\ndef f():\n    return '[[not a link]] #nottag'\n```\n";
  return s;
}

}  // namespace

int main() {
  std::mt19937_64 rng(7);
  std::vector<VaultFile> notes;
  size_t bytes = 0;
  for (size_t i = 0; i < kNotes; ++i) {
    // Notes are dealt out to the folders in turn, 200 to each: note 123 goes to folder23/Note
    // 123.md.
    std::string path = "folder" + std::to_string(i % kFolders) + "/Note " + std::to_string(i) + ".md";
    notes.push_back({std::move(path), make_note(i, rng)});
    // Only the content is counted, not the paths, and the MB/s figures rest on this sum.
    bytes += notes.back().content.size();
  }
  std::printf("synthetic vault: %zu notes, %.1f MB\n", kNotes, bytes / 1e6);

  // Walk: write the vault to a scratch directory and read it back.
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp. mkdtemp needs the six trailing X characters and
  // overwrites them in place, so root must be a writable string and holds the real directory name
  // afterwards.
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvel-vault-bench-XXXXXX";
  if (::mkdtemp(root.data()) == nullptr) return 1;
  // The folders must exist before the files are written, because ofstream does not create
  // directories and would fail without a message.
  for (size_t f = 0; f < kFolders; ++f) ::mkdir((root + "/folder" + std::to_string(f)).c_str(), 0755);
  // Each stream is a temporary destroyed at the end of its statement, so every file is flushed and
  // closed before the walk begins.
  for (const auto& n : notes) std::ofstream(root + "/" + n.path, std::ios::binary) << n.content;
  std::vector<VaultFile> walked;
  auto t0 = Clock::now();
  auto walk = walk_vault(root, root, walked);
  // The time is taken before the cleanup so that deleting the files is not counted. The cleanup in
  // turn precedes the check, so a failed walk leaves no scratch directory behind either.
  double secs = seconds_since(t0);
  std::filesystem::remove_all(root);
  if (!walk || walked.size() != kNotes) {
    std::printf("walk failed\n");
    return 1;
  }
  std::printf("  walk_vault             %10.0f notes/s  %7.1f MB/s  (%.3f s)\n", kNotes / secs,
              bytes / 1e6 / secs, secs);

  // Parsing runs on the notes in memory, not on the walked copies, so this figure holds no file
  // access. Links and embeds are added together as refs.
  size_t links = 0, tags = 0;
  t0 = Clock::now();
  std::vector<ParsedNote> parsed;
  parsed.reserve(notes.size());
  for (const auto& n : notes) {
    parsed.push_back(parse_note(n.path, n.content));
    links += parsed.back().links.size() + parsed.back().embeds.size();
    tags += parsed.back().tags.size();
  }
  secs = seconds_since(t0);
  std::printf("  parse_note             %10.0f notes/s  %7.1f MB/s  (%.3f s; %zu refs, %zu tags)\n",
              kNotes / secs, bytes / 1e6 / secs, secs, links, tags);

  // Collects sizes from the two partial measurements below so that their results are used.
  size_t sink = 0;
  t0 = Clock::now();
  // The time includes splitting off the frontmatter, since the scan runs on the body alone.
  for (const auto& n : notes) sink += scan_markdown(split_frontmatter(n.content).body).blanked.size();
  secs = seconds_since(t0);
  std::printf("  markdown scan only     %10.0f notes/s  (%.3f s)\n", kNotes / secs, secs);

  t0 = Clock::now();
  for (const auto& n : notes) {
    // The split is repeated and timed here as well, so the two partial figures overlap and do not
    // add up to the parse_note time.
    if (auto yaml = split_frontmatter(n.content).yaml) sink += frontmatter_properties(*yaml).size();
  }
  secs = seconds_since(t0);
  std::printf("  frontmatter only       %10.0f notes/s  (%.3f s)\n", kNotes / secs, secs);
  // The comparison doubles as the exit status: 0 when the sums are above zero, 1 when nothing was
  // produced.
  return sink == 0;
}
