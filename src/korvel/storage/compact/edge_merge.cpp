#include "korvel/storage/compact/edge_merge.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <queue>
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

  // False once the writing failed; close() gives its error.
  bool push(edges::EdgeSstRecord r) {
    batch_.records.push_back(std::move(r));
    if (batch_.records.size() < kStageBatchRecords) return true;
    return send(false);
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
    std::vector<edges::EdgeSstRecord> records;
    bool cut = false;
  };

  bool send(bool cut) {
    batch_.cut = cut;
    if (!thread_.joinable()) {
      if (!error_) {
        if (auto done = write(batch_); !done) error_ = std::move(done).error();
      }
      batch_ = Batch{};
      return !error_;
    }
    {
      std::unique_lock lk(mu_);
      room_.wait(lk, [&] { return queue_.size() < kStageBatchesAhead || failed_; });
      if (failed_) return false;
      queue_.push_back(std::move(batch_));
    }
    ready_.notify_one();
    batch_ = Batch{};
    batch_.records.reserve(kStageBatchRecords);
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
    if (auto pushed = writer_->push_batch(batch.records); !pushed) {
      KORVEL_TRY(finisher_.wait());
      return pushed;
    }
    written_ += batch.records.size();
    batch.records.clear();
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

Result<EdgeMergeCursor, StorageError> EdgeMergeCursor::open(Bytes body,
                                                            const std::vector<std::string>& declared) {
  using edges::SectionKind;
  // The degrees table is checked but not kept: the cursor walks the keys
  // in order and needs no random access.
  edges::EdgeSstReader reader = KORVEL_TRY(edges::EdgeSst::open(std::move(body), edges::Degrees::Checked));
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
  KORVEL_TRY(c.load_key());
  return c;
}

Result<void, StorageError> EdgeMergeCursor::load_key() {
  partner_list_.clear();
  partner_pos_ = 0;
  if (key_pos_ >= key_count_) return {};
  std::memcpy(key_.bytes.data(), key_ids_.data() + key_pos_ * 16, 16);
  const uint64_t at = KORVEL_TRY(edges::encoding::read_offset(offsets_.span(), key_pos_, offset_width_));
  edges::encoding::DecodedPartners block = KORVEL_TRY(edges::encoding::decode_partner_block(partners_.span(), at));
  // A key without partners would end the input early and leave its streams unread.
  if (block.partners.empty()) return unexpected(corrupted(str_cat("key ", key_pos_, " has no partners")));
  partner_list_ = std::move(block.partners);
  return {};
}

uint64_t EdgeMergeCursor::lsn() const {
  // Past edge_count only on a damaged input, which pop then refuses.
  return edge_ordinal_ < edge_count_ ? le::load_u64(lsns_.data() + edge_ordinal_ * 8) : 0;
}

Result<edges::EdgeSstRecord, StorageError> EdgeMergeCursor::pop(bool materialise) {
  if (!has_edge()) return unexpected(StorageError::invariant("edge merge cursor popped past its end"));
  if (edge_ordinal_ >= edge_count_) {
    return unexpected(corrupted(str_cat("partner lists hold more than edge_count ", edge_count_, " edges")));
  }
  edges::EdgeSstRecord r;
  r.key_id = key_;
  r.partner = partner_list_[partner_pos_];
  r.lsn = lsn();
  r.tombstone = tombstones_ && (((*tombstones_)[edge_ordinal_ / 8] >> (edge_ordinal_ % 8)) & 1) != 0;
  if (overflow_) r.overflow_json = KORVEL_TRY(overflow_->next_value(materialise));
  r.declared_values.resize(streams_.size());
  for (size_t i = 0; i < streams_.size(); ++i) {
    if (streams_[i]) r.declared_values[i] = KORVEL_TRY(streams_[i]->next_value(materialise));
  }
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
  return r;
}

uint64_t edge_output_bytes_estimate(const edges::EdgeSstRecord& record, bool starts_key) {
  uint64_t out = kEdgeBytes + (starts_key ? kKeyBytes : 0);
  if (record.overflow_json) out = sat_add(out, record.overflow_json->size());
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
                                                std::stop_token stop, std::vector<std::string> keys) {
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
    auto opened = EdgeMergeCursor::open(std::move(body), declared);
    if (!opened) return unexpected(named(cursors.size(), std::move(opened).error()));
    cursors.push_back(std::move(*opened));
    release_mapped_pages(mapped.back());  // the open read its sections whole to check them
    expected = sat_add(expected, cursors.back().key_count());
    input_bytes = sat_add(input_bytes, sat_add(sat_mul(kKeyBytes, cursors.back().key_count()),
                                               sat_mul(kEdgeBytes, cursors.back().edge_count())));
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
  std::vector<edges::EdgeSstRecord> key_records;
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
    for (edges::EdgeSstRecord& r : key_records) {
      if (!stage->push(std::move(r))) return writing_failed();
    }
    output_charge = sat_add(output_charge, key_charge);
    output_bytes = sat_add(output_bytes, key_bytes);
    ++output_keys;
    key_records.clear();
    key_charge = 0;
    key_bytes = 0;
    return {};
  };
  auto write = [&](edges::EdgeSstRecord r) -> Result<void, StorageError> {
    if (cut_charge == 0 && cut_bytes == 0) {
      if (!stage->push(std::move(r))) return writing_failed();
      return {};
    }
    if (!key_records.empty() && key_records.front().key_id != r.key_id) KORVEL_TRY(push_key());
    if (cut_charge > 0) key_charge = sat_add(key_charge, edges::edge_point_charge_estimate(r, declared));
    if (cut_bytes > 0) key_bytes = sat_add(key_bytes, edge_output_bytes_estimate(r, key_records.empty()));
    key_records.push_back(std::move(r));
    return {};
  };

  struct Entry {
    NodeId key;
    NodeId partner;
    uint64_t lsn;
    size_t index;
  };
  // Top is the smallest: key, partner ascending; LSN descending; input ascending.
  auto after = [](const Entry& a, const Entry& b) {
    if (a.key != b.key) return b.key < a.key;
    if (a.partner != b.partner) return b.partner < a.partner;
    if (a.lsn != b.lsn) return a.lsn < b.lsn;
    return b.index < a.index;
  };
  std::priority_queue<Entry, std::vector<Entry>, decltype(after)> heap(after);
  for (size_t i = 0; i < cursors.size(); ++i) {
    if (cursors[i].has_edge()) {
      heap.push({cursors[i].key(), cursors[i].partner(), cursors[i].lsn(), i});
    }
  }

  std::optional<std::pair<NodeId, NodeId>> last;
  auto merge = [&]() -> Result<void, StorageError> {
    for (uint64_t step = 0; !heap.empty(); ++step) {
      if (step % kMergeRowsPerStopCheck == 0 && stop.stop_requested()) {
        return unexpected(StorageError::invariant(kPassCancelled));
      }
      if (step % kMergeRowsPerPageRelease == 0) {
        for (std::span<const uint8_t> input : mapped) release_mapped_pages(input);
      }
      const Entry e = heap.top();
      heap.pop();
      EdgeMergeCursor& c = cursors[e.index];
      const std::pair<NodeId, NodeId> pair{e.key, e.partner};
      if (last && *last == pair) {
        if (auto popped = c.pop(false); !popped) return unexpected(named(e.index, std::move(popped).error()));
      } else {
        // A dropped tombstone still becomes the last pair, so its older
        // versions go with it.
        auto popped = c.pop(true);
        if (!popped) return unexpected(named(e.index, std::move(popped).error()));
        edges::EdgeSstRecord r = std::move(*popped);
        if (!(r.tombstone && drop_tombstones)) KORVEL_TRY(write(std::move(r)));
        last = pair;
      }
      if (c.has_edge()) heap.push({c.key(), c.partner(), c.lsn(), e.index});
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
