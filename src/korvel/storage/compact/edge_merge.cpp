#include "korvel/storage/compact/edge_merge.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>

#include "korvel/core/little_endian.h"
#include "korvel/core/saturating.h"
#include "korvel/core/str_cat.h"
#include "korvel/storage/compact/run_pass.h"
#include "korvel/storage/objstore/mapped_file.h"
#include "korvel/storage/sst/edges/edge_point.h"
#include "korvel/storage/sst/edges/encoding.h"
#include "korvel/storage/sst/edges/format.h"
#include "korvel/storage/sst/edges/property_stream.h"

namespace korvel::compact {

namespace {

constexpr const char* kEdgesPath = "<edges>";

// An edge's 16-byte partner and its LSN; a key's id, offset and degree.
constexpr uint64_t kEdgeBytes = 16 + 8;
constexpr uint64_t kKeyBytes = 16 + 8;

StorageError corrupted(std::string detail) { return StorageError::corrupted(kEdgesPath, std::move(detail)); }

const edges::SectionEntry* find_section(const edges::EdgeSstReader& r, edges::SectionKind kind,
                                        std::string_view name = {}) {
  for (const auto& s : r.sections()) {
    if (s.kind == static_cast<uint16_t>(kind) && (kind != edges::SectionKind::PropertyStream || s.name == name))
      return &s;
  }
  return nullptr;
}

// The reader of the stream `name`, or none when the input has no such stream.
Result<std::optional<edges::PropertyStreamReader>, StorageError> open_stream(const edges::EdgeSstReader& r,
                                                                            const std::string& name) {
  const edges::SectionEntry* e = find_section(r, edges::SectionKind::PropertyStream, name);
  if (!e) return std::optional<edges::PropertyStreamReader>();
  Bytes stored = KORVEL_TRY(r.verified_section_bytes(*e));
  return std::optional<edges::PropertyStreamReader>(
      KORVEL_TRY(edges::PropertyStreamReader::open(name, std::move(stored), e->codec, r.edge_count())));
}

// Records handed from the merge to its writing thread at a time.
constexpr size_t kStageBatchRecords = 16384;
// Batches queued ahead of the writer: enough to ride out an output's
// finish, few enough that their memory stays small.
constexpr size_t kStageBatchesAhead = 4;

// Finishes an output and hands it to the sink on a thread of its own, one
// output at a time, so that the next output is written meanwhile: at most
// two outputs are held at once. wait() joins the output in hand and gives
// its error.
class OutputFinisher {
 public:
  OutputFinisher(const EdgeSstSink& sink) : sink_(sink) {}
  OutputFinisher(const OutputFinisher&) = delete;
  OutputFinisher& operator=(const OutputFinisher&) = delete;
  ~OutputFinisher() { (void)wait(); }

  // Waits for the output before, then starts this one; its error, should
  // it have failed, instead (this one is then dropped unfinished).
  Result<void, StorageError> start(edges::EdgeSstWriter writer) {
    KORVEL_TRY(wait());
    std::lock_guard lk(mu_);
    auto job = std::make_shared<edges::EdgeSstWriter>(std::move(writer));
    try {
      thread_ = std::thread([this, job] { error_ = finish(std::move(*job)); });
    } catch (const std::system_error&) {
      // No thread to be had: the output is finished here.
      return finish(std::move(*job));
    }
    return {};
  }

  bool failed() const { return failed_.load(std::memory_order_acquire); }

  Result<void, StorageError> wait() {
    std::lock_guard lk(mu_);
    if (thread_.joinable()) thread_.join();
    return std::exchange(error_, Result<void, StorageError>{});
  }

 private:
  Result<void, StorageError> finish(edges::EdgeSstWriter writer) {
    Result<void, StorageError> done = [&]() -> Result<void, StorageError> {
      try {
        edges::EdgeSstBuild build = KORVEL_TRY(std::move(writer).finish());
        return sink_(std::move(build));
      } catch (const std::exception& e) {
        return unexpected(StorageError::invariant(std::string("edge merge output failed: ") + e.what()));
      }
    }();
    if (!done) failed_.store(true, std::memory_order_release);
    return done;
  }

  const EdgeSstSink& sink_;
  std::mutex mu_;
  std::thread thread_;
  Result<void, StorageError> error_;  // the thread's; read once joined
  std::atomic<bool> failed_{false};
};

// The writing half of a merge on a thread of its own: merged records are
// pushed in order and outputs finished (and handed to the sink) where the
// merge cuts them, while the merge goes on reading its inputs. Outputs and
// errors are those one thread writing everything itself makes: the sink
// sees the outputs in order, one at a time, and an output's failure comes
// before any failure writing the outputs after it.
class OutputStage {
 public:
  OutputStage(edges::EdgeSstWriterConfig config, const EdgeSstSink& sink)
      : config_(std::move(config)), finisher_(sink), writer_(std::in_place, config_) {
    renew_batch();
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      // No thread to be had: the merge's thread writes as it goes.
    }
  }
  OutputStage(const OutputStage&) = delete;
  OutputStage& operator=(const OutputStage&) = delete;
  // A stage left without close() (a failed or stopped merge) drops what is
  // queued and ends once the batch in hand is written.
  ~OutputStage() {
    {
      std::lock_guard lk(mu_);
      abandoned_ = true;
      queue_.clear();
      closed_ = true;
    }
    ready_.notify_all();
    if (thread_.joinable()) thread_.join();
    (void)finisher_.wait();
  }

  // Where the merge adds edges, each followed by pushed().
  StagedEdges& staging() { return batch_.edges; }
  // Takes the edge last added to staging(). False once the writing
  // failed; close() gives its error.
  bool pushed() {
    if (batch_.edges.size() < kStageBatchRecords) return true;
    return send(false);
  }
  bool push(const StagedEdges& from, size_t i) {
    batch_.edges.append(from, i);
    return pushed();
  }
  // Ends the current output after what was pushed.
  bool cut() { return send(true); }

  // Writes what was pushed, without finishing the output; the first error.
  Result<void, StorageError> drain() {
    if (!send(false)) return unexpected(*error_);
    std::unique_lock lk(mu_);
    room_.wait(lk, [&] { return (queue_.empty() && !busy_) || failed_; });
    if (error_) return unexpected(*error_);
    // The writing thread is idle: the output it handed on is the last.
    return finisher_.wait();
  }

  // Writes what is left, finishes the last output; the number of outputs or
  // the first error.
  Result<uint64_t, StorageError> close() {
    send(true);
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    ready_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (!error_) {
      if (auto finished = finisher_.wait(); !finished) error_ = std::move(finished).error();
    }
    if (error_) return unexpected(std::move(*error_));
    return outputs_;
  }

 private:
  struct Batch {
    StagedEdges edges;
    bool cut = false;
  };

  void renew_batch() {
    const size_t texts = batch_.edges.texts.size();
    batch_ = Batch{};
    batch_.edges.declared_count = config_.properties.size();
    batch_.edges.edges.reserve(kStageBatchRecords);
    batch_.edges.texts.reserve(texts + texts / 8);
  }

  bool send(bool cut) {
    batch_.cut = cut;
    if (!thread_.joinable()) {
      if (!error_) {
        if (auto done = write(batch_); !done) error_ = std::move(done).error();
      }
      renew_batch();
      return !error_;
    }
    {
      std::unique_lock lk(mu_);
      room_.wait(lk, [&] { return queue_.size() < kStageBatchesAhead || failed_; });
      if (failed_) return false;
      queue_.push_back(std::move(batch_));
    }
    ready_.notify_one();
    renew_batch();
    return true;
  }

  void run() {
    for (;;) {
      Batch next;
      {
        std::unique_lock lk(mu_);
        ready_.wait(lk, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty() || abandoned_) return;
        next = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
      }
      room_.notify_all();
      Result<void, StorageError> done = unexpected(StorageError::invariant("edge merge output not written"));
      try {
        done = write(next);
      } catch (const std::exception& e) {
        done = unexpected(StorageError::invariant(std::string("edge merge output failed: ") + e.what()));
      }
      std::lock_guard lk(mu_);
      busy_ = false;
      if (!done) {
        error_ = std::move(done).error();
        failed_ = true;
        queue_.clear();
        room_.notify_all();
        return;
      }
      if (queue_.empty()) room_.notify_all();
    }
  }

  Result<void, StorageError> write(Batch& batch) {
    // The output handed on failed: that failure comes before this batch's.
    if (finisher_.failed()) return finisher_.wait();
    refs_.clear();
    for (size_t i = 0; i < batch.edges.size(); ++i) refs_.push_back(batch.edges.ref(i));
    if (auto pushed = writer_->push_batch(std::span<const edges::EdgeRecordRef>(refs_)); !pushed) {
      KORVEL_TRY(finisher_.wait());
      return pushed;
    }
    written_ += batch.edges.size();
    batch.edges.clear();
    // An edge SST without edges would only weigh on every later read and pass.
    if (!batch.cut || written_ == 0) return {};
    edges::EdgeSstWriter done = std::move(*writer_);
    writer_.emplace(config_);
    written_ = 0;
    ++outputs_;
    return finisher_.start(std::move(done));
  }

  const edges::EdgeSstWriterConfig config_;
  OutputFinisher finisher_;
  // The writing thread's own from here on.
  std::optional<edges::EdgeSstWriter> writer_;
  std::vector<edges::EdgeRecordRef> refs_;  // the batch being written
  uint64_t written_ = 0;
  uint64_t outputs_ = 0;
  // The merge's own: the batch being filled.
  Batch batch_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<Batch> queue_;
  bool closed_ = false;
  bool abandoned_ = false;
  bool busy_ = false;  // a batch is being written
  bool failed_ = false;
  std::optional<StorageError> error_;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace

Result<EdgeMergeCursor, StorageError> EdgeMergeCursor::open(Bytes body, const std::vector<std::string>& declared,
                                                            const std::optional<NodeId>& from) {
  using edges::SectionKind;
  // The degrees table is checked but not kept: the cursor walks the keys
  // in order and needs no random access, except to find where `from` is.
  edges::EdgeSstReader reader = KORVEL_TRY(
      edges::EdgeSst::open(std::move(body), from ? edges::Degrees::Kept : edges::Degrees::Checked));
  EdgeMergeCursor c;
  c.key_ids_ = KORVEL_TRY(reader.section(static_cast<uint16_t>(SectionKind::KeyIds), ""));
  c.offsets_ = KORVEL_TRY(reader.section(static_cast<uint16_t>(SectionKind::Offsets), ""));
  c.partners_ = KORVEL_TRY(reader.section(static_cast<uint16_t>(SectionKind::Partners), ""));
  c.lsns_ = KORVEL_TRY(reader.section(static_cast<uint16_t>(SectionKind::PerEdgeLsn), ""));
  c.key_count_ = reader.key_count();
  c.edge_count_ = reader.edge_count();
  c.offset_width_ = reader.offset_width();
  if (c.key_ids_.size() / 16 != c.key_count_ || c.key_ids_.size() % 16 != 0) {
    return unexpected(corrupted(str_cat("key_ids section is ", c.key_ids_.size(), " bytes for ", c.key_count_, " keys")));
  }
  if (c.lsns_.size() / 8 != c.edge_count_ || c.lsns_.size() % 8 != 0) {
    return unexpected(corrupted(str_cat("per_edge_lsn section is ", c.lsns_.size(), " bytes for ", c.edge_count_, " edges")));
  }
  if (find_section(reader, SectionKind::PerEdgeTombstones)) {
    Bytes t = KORVEL_TRY(reader.section(static_cast<uint16_t>(SectionKind::PerEdgeTombstones), ""));
    if (t.size() < c.edge_count_ / 8 + (c.edge_count_ % 8 != 0)) {
      return unexpected(corrupted(str_cat("per_edge_tombstones section is ", t.size(), " bytes for ", c.edge_count_, " edges")));
    }
    c.tombstones_ = std::move(t);
  }
  c.overflow_ = KORVEL_TRY(open_stream(reader, std::string(edges::kOverflowColumn)));
  for (const std::string& name : declared) c.streams_.push_back(KORVEL_TRY(open_stream(reader, name)));
  if (from) {
    // The keys before `from` are passed over, and so are their edges' cells.
    c.key_pos_ = c.keys_below(*from);
    const std::vector<uint64_t>& degrees = reader.degrees();
    if (degrees.size() != c.key_count_ + 1) return unexpected(StorageError::invariant("edge merge cursor without degrees"));
    c.edge_ordinal_ = degrees[c.key_pos_];
    if (c.edge_ordinal_ > c.edge_count_) {
      return unexpected(corrupted(str_cat("partner lists hold more than edge_count ", c.edge_count_, " edges")));
    }
    if (c.overflow_) KORVEL_TRY(c.overflow_->skip(c.edge_ordinal_));
    for (auto& stream : c.streams_) {
      if (stream) KORVEL_TRY(stream->skip(c.edge_ordinal_));
    }
  }
  KORVEL_TRY(c.load_key());
  return c;
}

uint64_t EdgeMergeCursor::keys_below(const NodeId& key) const {
  uint64_t lo = 0;
  uint64_t hi = key_count_;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (std::memcmp(key_ids_.data() + mid * 16, key.bytes.data(), 16) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

NodeId EdgeMergeCursor::key_at(uint64_t i) const { return NodeId::from_bytes(key_ids_.data() + i * 16); }

Result<std::vector<NodeId>, StorageError> edge_merge_split_keys(const std::vector<Bytes>& inputs, size_t ranges) {
  std::vector<NodeId> out;
  if (ranges < 2 || inputs.empty()) return out;
  size_t biggest = 0;
  for (size_t i = 1; i < inputs.size(); ++i) {
    if (inputs[i].size() > inputs[biggest].size()) biggest = i;
  }
  const EdgeMergeCursor c = KORVEL_TRY(EdgeMergeCursor::open(inputs[biggest], {}));
  for (size_t r = 1; r < ranges; ++r) {
    const uint64_t at = c.key_count() * r / ranges;
    if (at == 0 || at >= c.key_count()) continue;
    const NodeId key = c.key_at(at);
    if (out.empty() || out.back() < key) out.push_back(key);
  }
  return out;
}

Result<void, StorageError> EdgeMergeCursor::load_key() {
  partner_list_.clear();
  partner_pos_ = 0;
  if (key_pos_ >= key_count_) return {};
  std::memcpy(key_.bytes.data(), key_ids_.data() + key_pos_ * 16, 16);
  const uint64_t at = KORVEL_TRY(edges::encoding::read_offset(offsets_.span(), key_pos_, offset_width_));
  KORVEL_TRY(edges::encoding::decode_partner_block_into(partners_.span(), at, partner_list_));
  // A key without partners would end the input early and leave its streams unread.
  if (partner_list_.empty()) return unexpected(corrupted(str_cat("key ", key_pos_, " has no partners")));
  return {};
}

uint64_t EdgeMergeCursor::lsn() const {
  // Past edge_count only on a damaged input, which pop then refuses.
  return edge_ordinal_ < edge_count_ ? le::load_u64(lsns_.data() + edge_ordinal_ * 8) : 0;
}

bool EdgeMergeCursor::tombstone() const {
  return tombstones_ && edge_ordinal_ < edge_count_ &&
         (((*tombstones_)[edge_ordinal_ / 8] >> (edge_ordinal_ % 8)) & 1) != 0;
}

Result<void, StorageError> EdgeMergeCursor::check_edge() const {
  if (!has_edge()) return unexpected(StorageError::invariant("edge merge cursor popped past its end"));
  if (edge_ordinal_ >= edge_count_) {
    return unexpected(corrupted(str_cat("partner lists hold more than edge_count ", edge_count_, " edges")));
  }
  return {};
}

Result<void, StorageError> EdgeMergeCursor::advance() {
  ++edge_ordinal_;
  if (++partner_pos_ == partner_list_.size()) {
    ++key_pos_;
    KORVEL_TRY(load_key());
    if (!has_edge()) {
      // Every stream must end with the edges.
      if (overflow_) KORVEL_TRY(overflow_->finish());
      for (auto& s : streams_) {
        if (s) KORVEL_TRY(s->finish());
      }
    }
  }
  return {};
}

Result<edges::EdgeSstRecord, StorageError> EdgeMergeCursor::pop(bool materialise) {
  KORVEL_TRY(check_edge());
  edges::EdgeSstRecord r;
  r.key_id = key_;
  r.partner = partner_list_[partner_pos_];
  r.lsn = lsn();
  r.tombstone = tombstone();
  if (overflow_) r.overflow_json = KORVEL_TRY(overflow_->next_value(materialise));
  r.declared_values.resize(streams_.size());
  for (size_t i = 0; i < streams_.size(); ++i) {
    if (streams_[i]) r.declared_values[i] = KORVEL_TRY(streams_[i]->next_value(materialise));
  }
  KORVEL_TRY(advance());
  return r;
}

Result<void, StorageError> EdgeMergeCursor::pop_to(StagedEdges& out) {
  KORVEL_TRY(check_edge());
  if (out.declared_count != streams_.size())
    return unexpected(StorageError::invariant("edge merge staging holds another count of declared properties"));
  StagedEdges::Edge e;
  e.key_id = key_;
  e.partner = partner_list_[partner_pos_];
  e.lsn = lsn();
  e.tombstone = tombstone();
  if (overflow_) {
    const std::optional<std::string_view> text = KORVEL_TRY(overflow_->next_view());
    if (text) {
      e.has_overflow = true;
      e.overflow_at = out.texts.size();
      e.overflow_size = text->size();
      out.texts.append(*text);
    }
  }
  for (auto& stream : streams_) {
    std::optional<std::string_view> cell;
    if (stream) cell = KORVEL_TRY(stream->next_view());
    out.declared.push_back(cell ? std::optional<std::string>(*cell) : std::nullopt);
  }
  out.edges.push_back(e);
  return advance();
}

edges::EdgeRecordRef StagedEdges::ref(size_t i) const {
  const Edge& e = edges[i];
  edges::EdgeRecordRef r;
  r.key_id = e.key_id;
  r.partner = e.partner;
  r.lsn = e.lsn;
  r.declared_values = std::span<const std::optional<std::string>>(declared.data() + i * declared_count, declared_count);
  r.overflow_json = std::string_view(texts).substr(e.overflow_at, e.overflow_size);
  r.has_overflow = e.has_overflow;
  r.tombstone = e.tombstone;
  return r;
}

void StagedEdges::append(const StagedEdges& from, size_t i) {
  Edge e = from.edges[i];
  e.overflow_at = texts.size();
  texts.append(from.texts, from.edges[i].overflow_at, e.overflow_size);
  edges.push_back(e);
  for (size_t k = 0; k < declared_count; ++k) declared.push_back(from.declared[i * from.declared_count + k]);
}

uint64_t edge_output_bytes_estimate(const edges::EdgeRecordRef& record, bool starts_key) {
  uint64_t out = kEdgeBytes + (starts_key ? kKeyBytes : 0);
  if (record.has_overflow) out = sat_add(out, record.overflow_json.size());
  for (const auto& v : record.declared_values) {
    if (v) out = sat_add(out, v->size());
  }
  return out;
}

uint64_t edge_output_cut_bytes(bool inverse) { return inverse ? kInverseOutputMaxBytes : 0; }

uint64_t edge_point_cut_charge(bool inverse) {
  if (inverse) return 0;
  const uint64_t limit = edges::edge_point_sst_limit();
  const uint64_t kept = limit / 8 + edges::kEdgePointInitialCharge;
  return limit > kept ? limit - kept : 0;
}

Result<std::optional<edges::EdgeSstBuild>, StorageError> merge_edges(
    std::vector<Bytes> inputs, const std::string& edge_type, const EdgeTypeDef* def, bool inverse,
    bool drop_tombstones, std::stop_token stop, std::vector<std::string> keys) {
  std::optional<edges::EdgeSstBuild> out;
  KORVEL_TRY(merge_edges_into(std::move(inputs), edge_type, def, inverse, drop_tombstones, 0, 0,
                              [&out](edges::EdgeSstBuild build) -> Result<void, StorageError> {
                                out = std::move(build);
                                return {};
                              },
                              stop, std::move(keys)));
  return out;
}

Result<uint64_t, StorageError> merge_edges_into(std::vector<Bytes> inputs, const std::string& edge_type,
                                                const EdgeTypeDef* def, bool inverse, bool drop_tombstones,
                                                uint64_t cut_charge, uint64_t cut_bytes, const EdgeSstSink& sink,
                                                std::stop_token stop, std::vector<std::string> keys,
                                                const EdgeKeyRange& range) {
  const auto named = [&](size_t i, StorageError error) {
    return i < keys.size() ? edges::at_object(std::move(error), keys[i]) : std::move(error);
  };
  std::vector<std::string> declared;
  if (def) {
    for (const PropertyDef& p : def->properties) declared.push_back(p.name);
  }
  std::vector<EdgeMergeCursor> cursors;
  uint64_t expected = 0;
  uint64_t input_bytes = 0;  // the inputs' structure, estimated as outputs are
  std::vector<std::span<const uint8_t>> mapped;  // kept alive by the cursors
  for (Bytes& body : inputs) {
    mapped.push_back(body.span());
    auto opened = EdgeMergeCursor::open(std::move(body), declared, range.from);
    if (!opened) return unexpected(named(cursors.size(), std::move(opened).error()));
    cursors.push_back(std::move(*opened));
    release_mapped_pages(mapped.back());  // the open read its sections whole to check them
    // A range's outputs are sized for the range's share of the input.
    const EdgeMergeCursor& c = cursors.back();
    const uint64_t first = range.from ? c.keys_below(*range.from) : 0;
    const uint64_t end = range.until ? c.keys_below(*range.until) : c.key_count();
    const uint64_t in_range = end > first ? end - first : 0;
    const uint64_t edges_in_range =
        c.key_count() == 0 ? 0 : static_cast<uint64_t>(static_cast<long double>(c.edge_count()) * in_range / c.key_count());
    expected = sat_add(expected, in_range);
    input_bytes = sat_add(input_bytes, sat_add(sat_mul(kKeyBytes, in_range), sat_mul(kEdgeBytes, edges_in_range)));
  }
  inputs.clear();
  if (cut_bytes > 0 && input_bytes > cut_bytes) {
    // Each output's bloom filter is sized for its share of the keys (with
    // room for uneven shares), not for all of them.
    const uint64_t outputs = input_bytes / cut_bytes + 1;
    expected = std::min(expected, expected / outputs + expected / (4 * outputs) + 1);
  }

  edges::EdgeSstWriterConfig config;
  config.edge_type = edge_type;
  if (def) {
    config.src_label = def->src_label;
    config.dst_label = def->dst_label;
  }
  config.properties = declared;
  config.fence_min_keys = 65536;
  config.fence_stride = 256;
  config.bloom_bits_per_key = 10;
  config.inverse = inverse;
  config.compress_streams = true;
  config.expected_keys = std::max<uint64_t>(expected, 1);
  // The writing runs beside the merge; a failure there ends the merge at
  // its next record, and close() reports it.
  std::optional<OutputStage> stage(std::in_place, config, sink);

  // Winners of the current key wait here when outputs are cut, so the cut
  // can fall before the key as a whole.
  StagedEdges key_records;
  key_records.declared_count = declared.size();
  uint64_t key_charge = 0;
  uint64_t output_charge = 0;
  uint64_t key_bytes = 0;
  uint64_t output_bytes = 0;
  uint64_t output_keys = 0;
  const auto writing_failed = [&]() -> Result<void, StorageError> {
    auto closed = stage->close();
    stage.reset();
    if (!closed) return unexpected(std::move(closed).error());
    return unexpected(StorageError::invariant("edge merge output stopped without an error"));
  };
  auto push_key = [&]() -> Result<void, StorageError> {
    if (key_records.empty()) return {};
    const bool over_charge = cut_charge > 0 && key_charge > cut_charge - std::min(cut_charge, output_charge);
    const bool over_bytes = cut_bytes > 0 && key_bytes > cut_bytes - std::min(cut_bytes, output_bytes);
    if (output_keys > 0 && (over_charge || over_bytes)) {
      if (!stage->cut()) return writing_failed();
      output_charge = 0;
      output_bytes = 0;
      output_keys = 0;
    }
    for (size_t i = 0; i < key_records.size(); ++i) {
      if (!stage->push(key_records, i)) return writing_failed();
    }
    output_charge = sat_add(output_charge, key_charge);
    output_bytes = sat_add(output_bytes, key_bytes);
    ++output_keys;
    key_records.clear();
    key_charge = 0;
    key_bytes = 0;
    return {};
  };
  // Writes input i's current edge and moves past it.
  auto write = [&](size_t i) -> Result<void, StorageError> {
    EdgeMergeCursor& c = cursors[i];
    if (cut_charge == 0 && cut_bytes == 0) {
      if (auto popped = c.pop_to(stage->staging()); !popped) return unexpected(named(i, std::move(popped).error()));
      if (!stage->pushed()) return writing_failed();
      return {};
    }
    if (!key_records.empty() && (key_records.edges.front().key_id <=> c.key()) != 0) KORVEL_TRY(push_key());
    if (auto popped = c.pop_to(key_records); !popped) return unexpected(named(i, std::move(popped).error()));
    const edges::EdgeRecordRef r = key_records.ref(key_records.size() - 1);
    if (cut_charge > 0) key_charge = sat_add(key_charge, edges::edge_point_charge_estimate(r, declared));
    if (cut_bytes > 0) key_bytes = sat_add(key_bytes, edge_output_bytes_estimate(r, key_records.size() == 1));
    return {};
  };

  // An input's current edge as big-endian words, so that ordering two
  // entries is a few integer compares.
  struct Entry {
    uint64_t key_hi;
    uint64_t key_lo;
    uint64_t partner_hi;
    uint64_t partner_lo;
    uint64_t lsn;
    size_t index;
  };
  const auto entry_of = [&cursors](size_t i) {
    const EdgeMergeCursor& c = cursors[i];
    const uint8_t* k = c.key().bytes.data();
    const uint8_t* p = c.partner().bytes.data();
    return Entry{be_word(k), be_word(k + 8), be_word(p), be_word(p + 8), c.lsn(), i};
  };
  // Whether `a` comes first: key, partner ascending; LSN descending; input ascending.
  const auto before = [](const Entry& a, const Entry& b) {
    if (a.key_hi != b.key_hi) return a.key_hi < b.key_hi;
    if (a.key_lo != b.key_lo) return a.key_lo < b.key_lo;
    if (a.partner_hi != b.partner_hi) return a.partner_hi < b.partner_hi;
    if (a.partner_lo != b.partner_lo) return a.partner_lo < b.partner_lo;
    if (a.lsn != b.lsn) return a.lsn > b.lsn;
    return a.index < b.index;
  };
  // A binary heap whose first entry comes first. An input's next edge
  // replaces its popped one in one sift down rather than a pop and a push.
  std::vector<Entry> heap;
  heap.reserve(cursors.size());
  const auto sift_down = [&heap, &before](size_t at) {
    const size_t n = heap.size();
    const Entry moving = heap[at];
    for (;;) {
      size_t child = 2 * at + 1;
      if (child >= n) break;
      if (child + 1 < n && before(heap[child + 1], heap[child])) ++child;
      if (!before(heap[child], moving)) break;
      heap[at] = heap[child];
      at = child;
    }
    heap[at] = moving;
  };
  // A cursor at or past `until` has nothing in the range.
  std::optional<Entry> until;
  if (range.until) {
    const uint8_t* k = range.until->bytes.data();
    until = Entry{be_word(k), be_word(k + 8), 0, 0, 0, 0};
  }
  const auto in_range = [&until](const Entry& e) {
    return !until || e.key_hi < until->key_hi || (e.key_hi == until->key_hi && e.key_lo < until->key_lo);
  };
  for (size_t i = 0; i < cursors.size(); ++i) {
    if (!cursors[i].has_edge()) continue;
    const Entry first = entry_of(i);
    if (in_range(first)) heap.push_back(first);
  }
  for (size_t i = heap.size() / 2; i-- > 0;) sift_down(i);

  bool has_last = false;
  Entry last{};
  auto merge = [&]() -> Result<void, StorageError> {
    for (uint64_t step = 0; !heap.empty(); ++step) {
      if (step % kMergeRowsPerStopCheck == 0 && stop.stop_requested()) {
        return unexpected(StorageError::invariant(kPassCancelled));
      }
      if (step % kMergeRowsPerPageRelease == 0) {
        for (std::span<const uint8_t> input : mapped) release_mapped_pages(input);
      }
      const Entry e = heap.front();
      EdgeMergeCursor& c = cursors[e.index];
      if (has_last && last.key_hi == e.key_hi && last.key_lo == e.key_lo && last.partner_hi == e.partner_hi &&
          last.partner_lo == e.partner_lo) {
        if (auto popped = c.pop(false); !popped) return unexpected(named(e.index, std::move(popped).error()));
      } else {
        // A dropped tombstone still becomes the last pair, so its older
        // versions go with it.
        if (drop_tombstones && c.has_edge() && c.tombstone()) {
          if (auto popped = c.pop(false); !popped) return unexpected(named(e.index, std::move(popped).error()));
        } else {
          KORVEL_TRY(write(e.index));
        }
        last = e;
        has_last = true;
      }
      bool more = c.has_edge();
      if (more) {
        heap.front() = entry_of(e.index);
        more = in_range(heap.front());
      }
      if (!more) {
        heap.front() = heap.back();
        heap.pop_back();
      }
      if (!heap.empty()) sift_down(0);
    }
    return push_key();
  };
  if (auto merged = merge(); !merged) {
    // The writing may have failed on a record pushed before the merge did:
    // that failure came first.
    if (stage) KORVEL_TRY(stage->drain());
    return unexpected(std::move(merged).error());
  }
  auto outputs = stage->close();
  stage.reset();
  return outputs;
}

}  // namespace korvel::compact
