/*
 * Turns the bytes of a stored text index object into an index that answers term, posting and node
 * id lookups in place. The open and decode variants differ only in the arguments they give read,
 * which walks the wire format, notes offsets into the object, and gets term entries from a
 * directory, a threaded walk or a plain loop. Posting lists are checked on first use and marked in
 * Lazy, which also keeps figures computed once, so copies of an index share that work. Lookups go
 * from a term to its index, then to its entry, then to its list. With a directory, damage can
 * surface during any lookup, so answers count only while damaged() is false.
 */
#include "korvel/storage/sst/text/index.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <limits>

#include "korvel/core/parallel_parts.h"
#include "korvel/core/saturating.h"
#include "korvel/storage/sst/text/term_directory.h"
#include "korvel/storage/sst/text/term_entries.h"

namespace korvel {

namespace {

StorageError decode_failed(const std::string& message) {
  return StorageError::invariant("text index decode failed: " + message);
}

// Writes the bytes as decimal numbers, so a magic that is not printable still reads clearly: an
// object starting with "VI" gives "[86, 73, ...".
std::string magic_list(std::span<const uint8_t> magic) {
  std::string out = "[";
  for (size_t i = 0; i < magic.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(magic[i]);
  }
  return out + "]";
}

std::string quoted(std::string_view term) { return "\"" + std::string(term) + "\""; }

// Used where a count cannot fit in the bytes left, so the fault reads the same as when the reader
// itself runs out.
StorageError eof() { return decode_failed(compact_binary::DecodeError::unexpected_eof().message); }

}  // namespace

// Held through a shared_ptr because atomics and once_flags can be neither copied nor moved, while
// a TextIndex can. The marks start at 0, meaning unchecked.
struct TextIndex::Lazy {
  explicit Lazy(size_t terms) : checked(std::make_unique<std::atomic<uint8_t>[]>(terms)) {}
  std::unique_ptr<std::atomic<uint8_t>[]> checked;  // 1 once term i's list passed its checks
  std::once_flag sorted_once;
  std::vector<NodeId> sorted_ids;
  // Guards both fields below, which one pass fills together.
  std::once_flag doc_order_once;
  bool ids_ascending = false;
  uint32_t shortest_doc = 0;
};

Result<TextIndex, StorageError> TextIndex::open(Bytes object) {
  return read(std::move(object), false, std::nullopt);
}

Result<TextIndex, StorageError> TextIndex::open_checked(Bytes object, std::span<const uint64_t> part_digests) {
  return read(std::move(object), false, part_digests);
}

Result<TextIndex, StorageError> TextIndex::open_directed(Bytes object, std::span<const uint64_t> part_digests,
                                                         std::span<const uint64_t> directory, bool digests_checked) {
  return read(std::move(object), false, part_digests, directory, digests_checked);
}

Result<TextIndex, StorageError> TextIndex::decode(Bytes object) {
  return read(std::move(object), true, std::nullopt);
}

// The index keeps pointing into its object, so a borrowed span has to be copied first.
Result<TextIndex, StorageError> TextIndex::decode(std::span<const uint8_t> object) {
  return read(Bytes::copy_of(object), true, std::nullopt);
}

Result<TextIndex, StorageError> TextIndex::read(Bytes object, bool check_all,
                                                std::optional<std::span<const uint64_t>> part_digests,
                                                std::span<const uint64_t> directory, bool digests_checked) {
  const std::span<const uint8_t> all = object.span();
  if (all.size() < kTextIndexMagicSize)
    return unexpected(StorageError::invariant("text index body too short for magic"));
  const auto magic = all.first(kTextIndexMagicSize);
  if (!std::equal(magic.begin(), magic.end(), kTextIndexMagic.begin()))
    return unexpected(StorageError::invariant("text index magic mismatch: " + magic_list(magic)));

  namespace cb = compact_binary;
  cb::Reader in(all.subspan(kTextIndexMagicSize));
  // Offsets count from the start of the object, magic included. With two documents the ids start
  // at 8 + 4 + 8 + 8 = 28, the lengths at 28 + 32 + 8 = 68, and the first term entry at 68 + 8 + 8
  // = 84.
  const auto offset = [&] { return static_cast<uint64_t>(all.size() - in.remaining()); };
  const auto wire = [](const cb::DecodeError& e) { return decode_failed(e.message); };

  TextIndex index;
  auto doc_count = in.u32();
  if (!doc_count) return unexpected(wire(doc_count.error()));
  auto total_len = in.u64();
  if (!total_len) return unexpected(wire(total_len.error()));
  auto ids = in.len();
  if (!ids) return unexpected(wire(ids.error()));
  // Divides the bytes left instead of multiplying the count: 2^60 ids times 16 would wrap to 0 and
  // pass. The multiplication below cannot overflow after this test.
  if (*ids > in.remaining() / kTextIndexNodeIdSize) return unexpected(eof());
  index.node_ids_at_ = offset();
  if (auto r = in.raw(static_cast<size_t>(*ids) * kTextIndexNodeIdSize); !r) return unexpected(wire(r.error()));
  auto lengths = in.len();
  if (!lengths) return unexpected(wire(lengths.error()));
  if (*lengths > in.remaining() / 4) return unexpected(eof());
  index.doc_lengths_at_ = offset();
  if (auto r = in.raw(static_cast<size_t>(*lengths) * 4); !r) return unexpected(wire(r.error()));

  // One entry per term; a list is walked only as far as its postings' sizes.
  auto term_count = in.len();
  if (!term_count) return unexpected(wire(term_count.error()));
  if (part_digests && !directory.empty() && *term_count <= in.remaining() / kTextIndexTermFixedSize) {
    std::unique_ptr<text::TermDirectory> dir = text::TermDirectory::make(
        all, offset(), *term_count, *part_digests, directory, digests_checked);
    // The second range starts 8 bytes before the lengths to take in their count, and ends after
    // the term count, where offset() now stands. A null directory falls through to the full reads
    // below.
    if (dir) {
      // The header and the document lengths are read below: their parts are
      // checked now; a node id's part when the id is read, and the entries'
      // parts as lookups reach them.
      if (!dir->check(0, index.node_ids_at_) || !dir->check(index.doc_lengths_at_ - 8, offset()))
        return unexpected(decode_failed("the object does not match its digests"));
      index.dir_ = std::move(dir);
    }
  }
  // A large object's entries are walked by several threads; otherwise, or
  // when their walks do not chain up, by the one walk below, which also
  // names any fault.
  std::optional<std::vector<text::TermEntry>> entries;
  if (index.dir_) {
    // Found through the directory as lookups need them.
  } else if (*term_count > in.remaining() / kTextIndexTermFixedSize) {
    // Too many entries for the bytes left: the walk below fails.
  } else if (part_digests && digests_checked) {
    // The caller has already checked the whole object, so the entries are walked without hashing
    // the bytes again.
    entries = text::read_term_entries(all, offset(), *term_count, *doc_count, text::kTermEntriesBytesPerThread);
  } else if (part_digests) {
    text::CheckedTermEntries checked = text::read_checked_term_entries(
        all, offset(), *term_count, *doc_count, text::kTermEntriesBytesPerThread, *part_digests);
    if (!checked.intact) return unexpected(decode_failed("the object does not match its digests"));
    entries = std::move(checked.entries);
  } else {
    entries = text::read_term_entries(all, offset(), *term_count, *doc_count, text::kTermEntriesBytesPerThread);
  }
  if (entries) {
    index.terms_.reserve(entries->size());
    for (const text::TermEntry& e : *entries) index.terms_.push_back({e.text, e.list_at, e.count});
  } else if (!index.dir_) {
    index.terms_.reserve(in.reserve_hint<Term>(*term_count, kTextIndexTermFixedSize));
  }
  // Runs only when neither a directory nor the threaded walk supplied the entries. Those work from
  // offset() and leave the reader alone, so it still stands at the first entry here.
  for (uint64_t t = 0; !entries && !index.dir_ && t < *term_count; ++t) {
    auto text = in.string_view();
    if (!text) return unexpected(wire(text.error()));
    auto count = in.len();
    if (!count) return unexpected(wire(count.error()));
    if (*count > in.remaining() / kTextPostingFixedSize) return unexpected(eof());
    // Taken after the count was read, so offset() is the list's first posting, not the start of
    // the entry.
    Term term{*text, offset(), *count};
    const uint8_t* const list = all.data() + term.offset;
    const uint8_t* p = text::list_end(list, all.data() + all.size(), *count);
    if (p == nullptr) return unexpected(eof());
    // list_end found the end without moving the reader, so the list's bytes are skipped here to
    // reach the next term.
    if (auto r = in.raw(static_cast<size_t>(p - list)); !r) return unexpected(wire(r.error()));
    index.terms_.push_back(term);
  }

  // Ascending and unique as written; otherwise the last list of a term wins.
  auto& terms = index.terms_;
  // string_view compares bytes as unsigned values, which is the byte order the format asks for.
  // The search below looks for a neighbour that is not strictly greater, so it catches equal terms
  // as well as descending ones.
  const auto before = [](const Term& a, const Term& b) { return a.text < b.text; };
  if (std::adjacent_find(terms.begin(), terms.end(), [&](const Term& a, const Term& b) {
        return !before(a, b);
      }) != terms.end()) {
    // The sort must be stable so that equal terms stay in wire order and the last of each run is
    // the last one written. Entries b, a, b' become a, b, b', and the loop keeps a and b'. Since
    // out never passes i, compacting in place overwrites no entry still to be read.
    std::stable_sort(terms.begin(), terms.end(), before);
    size_t out = 0;
    for (size_t i = 0; i < terms.size(); ++i) {
      if (i + 1 < terms.size() && terms[i + 1].text == terms[i].text) continue;
      terms[out++] = terms[i];
    }
    terms.resize(out);
  }
  // held_bytes counts entries and not capacity, so spare room left here would go unreported.
  terms.shrink_to_fit();

  // Must come before the sum below, which reads doc_count lengths and would run past the list if
  // it were shorter.
  const uint64_t n = *doc_count;
  if (*ids != n || *lengths != n)
    return unexpected(decode_failed("doc_count " + std::to_string(n) + " does not match " +
                                    std::to_string(*ids) + " node ids and " +
                                    std::to_string(*lengths) + " document lengths"));
  // doc_length reads through object_, so the object and the count are set before summing. The term
  // views point into these same bytes, which must keep their address through the move.
  index.object_ = std::move(object);
  index.doc_count_ = *doc_count;
  index.total_len_ = *total_len;
  // Cannot overflow: fewer than 2^32 lengths, each below 2^32, add up to less than 2^64.
  uint64_t sum = 0;
  for (uint32_t d = 0; d < index.doc_count_; ++d) sum += index.doc_length(d);
  if (sum != index.total_len_)
    return unexpected(decode_failed("total_len " + std::to_string(index.total_len_) +
                                    " is not the sum of document lengths " + std::to_string(sum)));
  // Sized after duplicates are dropped, since the marks are indexed by final term position, and
  // created before check_postings, which reads them.
  index.lazy_ = std::make_shared<Lazy>(index.term_count());
  if (check_all) {
    for (size_t i = 0; i < index.term_count(); ++i) KORVEL_TRY(index.check_postings(i));
  }
  return index;
}

// Only success is remembered, so a broken list is walked again and fails again on each call. An
// entry whose directory run failed has no postings and passes here; damaged() tells it from a good
// list.
Result<void, StorageError> TextIndex::check_postings(size_t i) const {
  if (checked(i)) return {};
  return walk_checked(i, [](uint32_t, uint32_t, const uint8_t*) {});
}

bool TextIndex::checked(size_t i) const { return lazy_->checked[i].load(std::memory_order_acquire) != 0; }

// The release store pairs with the acquire load in checked(). Two threads may walk the same
// unchecked list at once, and both then store the same 1.
void TextIndex::mark_checked(size_t i) const { lazy_->checked[i].store(1, std::memory_order_release); }

size_t TextIndex::term_count() const {
  return dir_ ? static_cast<size_t>(dir_->term_count()) : terms_.size();
}

// The empty Term has count 0, so loops over its postings do nothing and its offset 0 is never read
// as a posting.
TextIndex::Term TextIndex::directed_entry(size_t i) const {
  const text::TermDirectory::Entry* e = dir_->entry(i);
  if (e == nullptr) return Term{};
  return Term{e->text, e->list_at, e->count};
}

bool TextIndex::damaged() const { return dir_ && dir_->damaged(); }

size_t TextIndex::directory_runs_read() const { return dir_ ? dir_->runs_read() : 0; }

// A term's text follows its u64 byte count, so the entry starts 8 bytes before the text: text at
// 92 means an entry at 84. The starts are listed in term order, so entries written out of order
// show up as offsets that do not ascend. A directed index keeps terms_ empty and has no starts to
// give.
std::optional<std::vector<uint64_t>> TextIndex::term_directory(size_t parts) const {
  if (dir_) return std::nullopt;
  std::vector<uint64_t> starts;
  starts.reserve(terms_.size());
  for (const Term& t : terms_)
    starts.push_back(static_cast<uint64_t>(reinterpret_cast<const uint8_t*>(t.text.data()) - object_.data()) - 8);
  return text::term_directory(object_.size(), starts, parts);
}

StorageError TextIndex::posting_fault(size_t i, uint32_t doc, const std::string& what) const {
  return decode_failed("posting of term " + quoted(entry(i).text) + " for document " + std::to_string(doc) +
                       " " + what);
}

NodeId TextIndex::node_id(uint32_t d) const {
  const uint64_t offset = node_ids_at_ + kTextIndexNodeIdSize * d;
  // A part that fails marks the index damaged, which voids the answer.
  if (dir_) (void)dir_->check(offset, offset + kTextIndexNodeIdSize);
  NodeId id;
  // Copied bytewise because ids have no alignment in the object; the first one lies at offset 28.
  std::memcpy(id.bytes.data(), at(offset), kTextIndexNodeIdSize);
  return id;
}

std::vector<NodeId> TextIndex::node_ids() const {
  std::vector<NodeId> out(doc_count_);
  for (uint32_t d = 0; d < doc_count_; ++d) out[d] = node_id(d);
  return out;
}

std::vector<uint32_t> TextIndex::doc_lengths() const {
  std::vector<uint32_t> out(doc_count_);
  for (uint32_t d = 0; d < doc_count_; ++d) out[d] = doc_length(d);
  return out;
}

size_t TextIndex::lower_bound(std::string_view term) const {
  if (dir_) return static_cast<size_t>(dir_->lower_bound(term));
  const auto it = std::lower_bound(terms_.begin(), terms_.end(), term,
                                   [](const Term& entry, std::string_view t) { return entry.text < t; });
  return static_cast<size_t>(it - terms_.begin());
}

// The end test has to come first, as term(i) needs a valid index. If the directory run failed, the
// entry's text is empty, so a non-empty term looks absent and only damaged() shows why.
std::optional<size_t> TextIndex::term_index(std::string_view term) const {
  const size_t i = lower_bound(term);
  if (i == term_count() || this->term(i) != term) return std::nullopt;
  return i;
}

// The check comes first because for_each_posting trusts the stored counts. It also proves that tf
// equals the number of positions, which makes tf the right size for the copy below.
Result<std::vector<TextPosting>, StorageError> TextIndex::postings_of(size_t i) const {
  KORVEL_TRY(check_postings(i));
  std::vector<TextPosting> out;
  out.reserve(static_cast<size_t>(posting_count(i)));
  for_each_posting(i, [&](uint32_t doc, uint32_t tf, const uint8_t* pos) {
    TextPosting p{doc, tf, std::vector<uint32_t>(tf)};
    for (uint32_t j = 0; j < tf; ++j) p.positions[j] = le::load_u32(pos + 4 * j);
    out.push_back(std::move(p));
  });
  return out;
}

// Merges an absent term and a broken list into nullopt; term_index followed by postings_of keeps
// them apart.
std::optional<std::vector<TextPosting>> TextIndex::find(std::string_view term) const {
  const std::optional<size_t> i = term_index(term);
  if (!i) return std::nullopt;
  auto list = postings_of(*i);
  if (!list) return std::nullopt;
  return std::move(*list);
}

std::vector<TermPostings> TextIndex::postings() const {
  std::vector<TermPostings> out;
  out.reserve(term_count());
  for (size_t i = 0; i < term_count(); ++i) {
    auto list = postings_of(i);
    // A broken list leaves its term with no postings, so element i of the result still matches
    // term i.
    out.push_back({std::string(term(i)), list ? std::move(*list) : std::vector<TextPosting>()});
  }
  return out;
}

// The ids are sorted in a local vector and moved in last, so if an allocation throws, the next
// caller starts afresh. The reference stays valid while any copy of the index lives.
const std::vector<NodeId>& TextIndex::sorted_node_ids() const {
  std::call_once(lazy_->sorted_once, [&] {
    std::vector<NodeId> ids = node_ids();
    std::sort(ids.begin(), ids.end());
    lazy_->sorted_ids = std::move(ids);
  });
  return lazy_->sorted_ids;
}

// Documents per band of the pass that finds the document order figures: a
// band's ids and lengths take 5 MiB.
constexpr uint64_t kDocsPerOrderBand = uint64_t{1} << 18;

void TextIndex::read_doc_order() const {
  std::call_once(lazy_->doc_order_once, [&] {
    // Bands of documents on several threads, each comparing every id with
    // the one before it (its first with the last of the band before).
    struct Band {
      bool ascending = true;
      uint32_t shortest = std::numeric_limits<uint32_t>::max();
    };
    const uint64_t n = doc_count_;
    const size_t parts = parts_for(n, kDocsPerOrderBand);
    std::vector<Band> bands(parts);
    run_parts(parts, [&](size_t p) {
      // The bands meet without gap or overlap: 10 documents in 3 parts give 0 to 3, 3 to 6 and 6
      // to 10. The product fits in 64 bits because n is below 2^32.
      const uint64_t begin = n * p / parts, end = n * (p + 1) / parts;
      // The ids' parts are checked here as node_id checks them; a part that
      // fails marks the index damaged, which voids the answer.
      if (dir_) (void)dir_->check(node_ids_at_ + kTextIndexNodeIdSize * begin, node_ids_at_ + kTextIndexNodeIdSize * end);
      // Each part writes only its own band, so no lock is needed; the merge below relies on
      // run_parts having finished them all.
      Band& band = bands[p];
      for (uint64_t d = begin; d < end; ++d) band.shortest = std::min(band.shortest, doc_length(static_cast<uint32_t>(d)));
      const auto id = [&](uint64_t d) { return NodeId::from_bytes(at(node_ids_at_ + kTextIndexNodeIdSize * d)); };
      // Document 0 has no predecessor, hence the start at 1 at the earliest. Later bands begin by
      // reading the last id of the band before, or a drop at the seam would go unseen. Equal
      // neighbours still count as ascending.
      for (uint64_t d = std::max<uint64_t>(begin, 1); d < end && band.ascending; ++d) band.ascending = id(d - 1) <= id(d);
    });
    bool ascending = true;
    // Without documents the minimum starts at 0 and stays there, instead of reporting the largest
    // u32.
    uint32_t shortest = n > 0 ? std::numeric_limits<uint32_t>::max() : 0;
    for (const Band& b : bands) {
      ascending = ascending && b.ascending;
      shortest = std::min(shortest, b.shortest);
    }
    lazy_->ids_ascending = ascending;
    lazy_->shortest_doc = shortest;
  });
}

bool TextIndex::ids_ascending() const {
  read_doc_order();
  return lazy_->ids_ascending;
}

uint32_t TextIndex::shortest_doc_length() const {
  read_doc_order();
  return lazy_->shortest_doc;
}

bool TextIndex::contains_node(const NodeId& id) const {
  const std::vector<NodeId>& sorted = sorted_node_ids();
  return std::binary_search(sorted.begin(), sorted.end(), id);
}

// The extra byte per term is its check mark. With a 32-byte Term, 100 terms add 3,300 bytes.
// Saturating arithmetic keeps huge counts from wrapping to a small figure.
uint64_t TextIndex::held_bytes_for(uint64_t doc_count, uint64_t term_count) {
  return sat_add(sat_mul(sizeof(NodeId), doc_count), sat_mul(sizeof(Term) + 1, term_count));
}

// Counts a Term for every term even through a directory, where terms_ is empty, so the figure does
// not depend on how the object was opened.
uint64_t TextIndex::held_bytes() const { return held_bytes_for(doc_count_, term_count()); }

}  // namespace korvel
