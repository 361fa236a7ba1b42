/*
 * Forwards storage calls to a wrapped store, counting them and failing or altering those that
 * match armed rules. Rules match by substring of the key; they and the counters share one mutex,
 * which is released before the wrapped store is called. Read, delete and leftover-abort failures
 * are decided before the wrapped call, while cuts and false answers are applied to what it
 * returned. Multipart uploads keep a pointer back to the store: parts ask it for a fault,
 * completion runs through the same guard as a single put, and the end is reported for the
 * open-upload count.
 */
#include "korvel/storage/objstore/fault_store.h"

#include <algorithm>

namespace korvel {

namespace {

class FaultInjectingUpload : public MultipartUpload {
 public:
  FaultInjectingUpload(FaultInjectingStore* store, std::string key,
                       std::unique_ptr<MultipartUpload> inner)
      : store_(store), key_(std::move(key)), inner_(std::move(inner)) {}

  // The fault is decided before the inner upload sees the data, so a failed part never reaches it.
  StoreResult<void> put_part(Bytes data) override {
    if (store_->next_part_fault(key_)) {
      return unexpected(ObjectStoreError::generic(FaultInjectingStore::kStoreName,
                                                  "injected part failure for " + key_));
    }
    return inner_->put_part(std::move(data));
  }

  // The lambda runs only if no fault stops the put first, so the flag stays false for FailBefore
  // and AlreadyExists. In those cases the inner upload is aborted here, and the caller still gets
  // the injected error.
  StoreResult<PutResult> complete() override {
    bool landed_or_failed = false;
    auto r = store_->guarded_put(key_, [&] {
      landed_or_failed = true;
      return inner_->complete();
    });
    // A fault that stops the put before it lands leaves nothing behind.
    if (!landed_or_failed) {
      if (inner_->abort()) ended(false);
    } else if (r) {
      ended(true);
    }
    return r;
  }

  // Only a successful abort is noted; after a failed one the upload still counts as open.
  StoreResult<void> abort() override {
    auto r = inner_->abort();
    if (r) ended(false);
    return r;
  }

  std::string debug_string(bool alternate) const override {
    return "FaultInjectingUpload(" + inner_->debug_string(alternate) + ")";
  }

 private:
  // Counts the end of an upload once. If a stopped complete() has already aborted and the caller
  // then aborts again with success, a second count would make open_uploads() compute 1 - 0 - 2,
  // which wraps around in unsigned arithmetic.
  void ended(bool completed) {
    if (done_) return;
    done_ = true;
    store_->note_upload_end(completed);
  }

  bool done_ = false;
  FaultInjectingStore* store_;  // the store outlives its uploads
  std::string key_;
  std::unique_ptr<MultipartUpload> inner_;
};

// At most `limit` bytes of another answer's body: of its stream, or of the
// store's own file read in chunks.
class CutStream : public ByteStream {
 public:
  CutStream(StreamedGet inner, uint64_t limit) : inner_(std::move(inner)), left_(limit) {}

  // Hands out chunks until the limit is used up, then reports a normal end rather than an error.
  // With a limit of 10 and inner chunks of 6 bytes, it returns 6, then 4 of the next 6, then the
  // end.
  StoreResult<std::optional<Bytes>> next() override {
    if (left_ == 0) return std::optional<Bytes>{};
    if (inner_.stream) {
      auto chunk = KORVEL_TRY(inner_.stream->next());
      if (!chunk) return chunk;
      if (chunk->size() > left_) chunk = chunk->slice(0, static_cast<size_t>(left_));
      left_ -= chunk->size();
      return chunk;
    }
    // Without a stream the body is in the local file. The buffer is never larger than what is
    // left, so the read cannot pass the limit.
    std::string buf(static_cast<size_t>(std::min(left_, kStreamChunkBytes)), '\0');
    auto got = posix_fs::read_at(inner_.local_file.get(), reinterpret_cast<uint8_t*>(buf.data()), buf.size(), offset_);
    if (!got) {
      return unexpected(ObjectStoreError::generic(FaultInjectingStore::kStoreName,
                                                  "read failed: " + posix_fs::os_error_text(got.error())));
    }
    // The file ended before the limit was reached.
    if (*got == 0) return std::optional<Bytes>{};
    // A read may return less than asked for; the zero bytes behind it must not be passed on as
    // content.
    buf.resize(*got);
    offset_ += *got;
    left_ -= *got;
    return std::optional<Bytes>(Bytes(std::move(buf)));
  }

 private:
  StreamedGet inner_;
  uint64_t left_;
  uint64_t offset_ = 0;
};

}  // namespace

FaultInjectingStore::FaultInjectingStore(ObjectStorePtr inner) : inner_(std::move(inner)) {}

void FaultInjectingStore::fail_put(PutFault fault, uint64_t nth, std::string key_contains,
                                   bool repeat) {
  std::lock_guard<std::mutex> g(mu_);
  // An nth of 0 is stored as 1, so both mean the next matching put. The rule's own count starts at
  // 0 here, which is why earlier puts do not matter.
  put_rules_.push_back(PutRule{fault, nth == 0 ? 1 : nth, std::move(key_contains), repeat});
}

void FaultInjectingStore::cut_reads(std::string key_contains, uint64_t keep_bytes) {
  std::lock_guard<std::mutex> g(mu_);
  read_rules_.push_back(ReadRule{std::move(key_contains), keep_bytes});
}

void FaultInjectingStore::misanswer_reads(std::string key_contains, AnswerFault fault) {
  std::lock_guard<std::mutex> g(mu_);
  answer_rules_.emplace_back(std::move(key_contains), fault);
}

void FaultInjectingStore::fail_part(uint64_t nth, std::string key_contains, bool repeat) {
  std::lock_guard<std::mutex> g(mu_);
  part_rules_.push_back(CountRule{nth == 0 ? 1 : nth, std::move(key_contains), repeat});
}

void FaultInjectingStore::fail_get(uint64_t nth, std::string key_contains, bool repeat) {
  std::lock_guard<std::mutex> g(mu_);
  get_rules_.push_back(CountRule{nth == 0 ? 1 : nth, std::move(key_contains), repeat});
}

void FaultInjectingStore::fail_delete(uint64_t nth, std::string key_contains, bool repeat) {
  std::lock_guard<std::mutex> g(mu_);
  delete_rules_.push_back(CountRule{nth == 0 ? 1 : nth, std::move(key_contains), repeat});
}

void FaultInjectingStore::fail_abort(uint64_t nth, std::string key_contains, bool repeat) {
  std::lock_guard<std::mutex> g(mu_);
  abort_rules_.push_back(CountRule{nth == 0 ? 1 : nth, std::move(key_contains), repeat});
}

// The counters stay as they are, and a stream already handed out keeps its cut, since it holds its
// own limit.
void FaultInjectingStore::clear_faults() {
  std::lock_guard<std::mutex> g(mu_);
  delete_rules_.clear();
  abort_rules_.clear();
  put_rules_.clear();
  read_rules_.clear();
  answer_rules_.clear();
  part_rules_.clear();
  get_rules_.clear();
}

// Aborts of listed leftover uploads go to pending_aborts and do not change this figure.
uint64_t FaultInjectingStore::open_uploads() const {
  std::lock_guard<std::mutex> g(mu_);
  return counters_.multipart_starts - counters_.multipart_completes - counters_.multipart_aborts;
}

// The loop goes on after a hit so that the other matching rules still count the call. A rule that
// is due while another one fires is not spent: with two one-shot rules of nth 1, the first fails
// call 1 and the second, by then at seen 2, fails call 2.
bool FaultInjectingStore::hit(std::vector<CountRule>& rules, const std::string& key) {
  bool any = false;
  for (auto& rule : rules) {
    if (rule.spent || key.find(rule.key_contains) == std::string::npos) continue;
    ++rule.seen;
    if (rule.seen < rule.nth || any) continue;
    any = true;
    if (!rule.repeat) rule.spent = true;
  }
  return any;
}

// Counting and deciding under one lock keeps two concurrent parts from both using up the same
// one-shot rule.
bool FaultInjectingStore::next_part_fault(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  ++counters_.parts;
  const bool fails = hit(part_rules_, key);
  if (fails) ++counters_.faults;
  return fails;
}

void FaultInjectingStore::note_upload_end(bool completed) {
  std::lock_guard<std::mutex> g(mu_);
  ++(completed ? counters_.multipart_completes : counters_.multipart_aborts);
}

// All three kinds of read come through here, so the nth of a rule counts whole, ranged and
// streamed reads together.
StoreResult<void> FaultInjectingStore::maybe_fail_get(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  ++counters_.gets;
  if (!hit(get_rules_, key)) return {};
  ++counters_.faults;
  return unexpected(ObjectStoreError::generic(kStoreName, "injected read failure for " + key));
}

FaultInjectingStore::Counters FaultInjectingStore::counters() const {
  std::lock_guard<std::mutex> g(mu_);
  return counters_;
}

// The member pointer picks the counter, for calls that have no failure rule to check.
void FaultInjectingStore::count(uint64_t Counters::*field) {
  std::lock_guard<std::mutex> g(mu_);
  ++(counters_.*field);
}

// Works like hit(), but returns which fault applies: among rules due at once, the one armed first
// wins and the others stay armed. The local `hit` hides the function of that name.
std::optional<FaultInjectingStore::PutFault> FaultInjectingStore::next_put_fault(
    const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  ++counters_.puts;
  std::optional<PutFault> hit;
  for (auto& rule : put_rules_) {
    if (rule.spent || key.find(rule.key_contains) == std::string::npos) continue;
    ++rule.seen;
    if (rule.seen < rule.nth || hit) continue;
    hit = rule.fault;
    if (!rule.repeat) rule.spent = true;
  }
  if (hit) ++counters_.faults;
  return hit;
}

// The first matching rule that the body exceeds decides. With limits 10 and 4 armed in that order,
// a body of 20 bytes is cut to 10, but one of 8 passes the first rule and is cut to 4. A body
// within its limits is no fault.
Bytes FaultInjectingStore::maybe_cut(const std::string& key, Bytes body) {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& rule : read_rules_) {
    if (key.find(rule.key_contains) != std::string::npos && body.size() > rule.keep_bytes) {
      ++counters_.faults;
      return body.slice(0, static_cast<size_t>(rule.keep_bytes));
    }
  }
  return body;
}

StoreResult<Bytes> FaultInjectingStore::get(const std::string& key) {
  KORVEL_TRY(maybe_fail_get(key));
  Bytes body = KORVEL_TRY(inner_->get(key));
  return maybe_cut(key, std::move(body));
}

StoreResult<Bytes> FaultInjectingStore::get_range(const std::string& key, ByteRange range) {
  KORVEL_TRY(maybe_fail_get(key));
  Bytes body = KORVEL_TRY(inner_->get_range(key, range));
  // The limit applies to the bytes of the range, not to a position in the object.
  return maybe_cut(key, std::move(body));
}

// The body's length is not looked at, so the first matching rule decides and a fault is counted
// even if the body turns out shorter than the limit.
std::optional<uint64_t> FaultInjectingStore::cut_for(const std::string& key) {
  std::lock_guard<std::mutex> g(mu_);
  for (const auto& rule : read_rules_) {
    if (key.find(rule.key_contains) != std::string::npos) {
      ++counters_.faults;
      return rule.keep_bytes;
    }
  }
  return std::nullopt;
}

StoreResult<StreamedGet> FaultInjectingStore::get_streamed(const std::string& key) {
  KORVEL_TRY(maybe_fail_get(key));
  StreamedGet answer = KORVEL_TRY(inner_->get_streamed(key));
  if (auto keep = cut_for(key)) {
    StreamedGet cut;
    // Metadata and range are copied before `answer` is moved into the cut stream, which from then
    // on owns the inner stream or file. They still describe the uncut object.
    cut.meta = answer.meta;
    cut.range = answer.range;
    cut.stream = std::make_unique<CutStream>(std::move(answer), *keep);
    answer = std::move(cut);
  }
  // The mutex is not recursive and cut_for() takes it too, so it can be locked only after that
  // call.
  std::lock_guard<std::mutex> g(mu_);
  // Every matching rule is applied in the order armed, each to what the last one left. For a size
  // of 10, Overstated makes it 11, and a following InvertedRange then gives the range 12 to 11.
  for (const auto& [key_contains, fault] : answer_rules_) {
    if (key.find(key_contains) == std::string::npos) continue;
    ++counters_.faults;
    switch (fault) {
      case AnswerFault::InvertedRange:
        answer.range = ByteRange{answer.meta.size + 1, answer.meta.size};
        break;
      case AnswerFault::PartialRange:
        // An empty object has no last byte to leave out: start past 0.
        answer.range = answer.meta.size > 0 ? ByteRange{0, answer.meta.size - 1} : ByteRange{1, 1};
        break;
      case AnswerFault::Overstated:
        ++answer.meta.size;
        ++answer.range.end;
        break;
    }
  }
  return answer;
}

StoreResult<ObjectMeta> FaultInjectingStore::head(const std::string& key) {
  count(&Counters::heads);
  return inner_->head(key);
}

StoreResult<PutResult> FaultInjectingStore::put(const std::string& key, Bytes data,
                                                const PutMode& mode) {
  // guarded_put() calls the lambda at most once, so moving the data out of it is fine; a fault
  // that comes first leaves the data unused.
  return guarded_put(key, [&] { return inner_->put(key, std::move(data), mode); });
}

StoreResult<std::unique_ptr<MultipartUpload>> FaultInjectingStore::put_multipart(
    const std::string& key) {
  count(&Counters::multipart_starts);
  auto inner = KORVEL_TRY(inner_->put_multipart(key));
  return std::unique_ptr<MultipartUpload>(
      std::make_unique<FaultInjectingUpload>(this, key, std::move(inner)));
}

StoreResult<std::vector<ObjectMeta>> FaultInjectingStore::list(const std::string& prefix) {
  count(&Counters::lists);
  return inner_->list(prefix);
}

StoreResult<ListResult> FaultInjectingStore::list_with_delimiter(const std::string& prefix) {
  count(&Counters::lists);
  return inner_->list_with_delimiter(prefix);
}

StoreResult<void> FaultInjectingStore::del(const std::string& key) {
  {
    // The block ends the lock before the inner delete, so a slow delete does not hold up other
    // calls.
    std::lock_guard<std::mutex> g(mu_);
    ++counters_.deletes;
    if (hit(delete_rules_, key)) {
      ++counters_.faults;
      return unexpected(ObjectStoreError::generic(kStoreName, "injected delete failure for " + key));
    }
  }
  return inner_->del(key);
}

StoreResult<std::vector<PendingUpload>> FaultInjectingStore::list_pending_uploads(const std::string& prefix) {
  count(&Counters::lists);
  return inner_->list_pending_uploads(prefix);
}

StoreResult<void> FaultInjectingStore::abort_pending_upload(const PendingUpload& upload) {
  {
    std::lock_guard<std::mutex> g(mu_);
    ++counters_.pending_aborts;
    // These rules apply to leftover uploads only; aborting through the upload object does not
    // consult them.
    if (hit(abort_rules_, upload.key)) {
      ++counters_.faults;
      return unexpected(ObjectStoreError::generic(kStoreName, "injected abort failure for " + upload.key));
    }
  }
  return inner_->abort_pending_upload(upload);
}

// Copies are only counted: a put rule that matches `to` neither fires nor advances.
StoreResult<void> FaultInjectingStore::copy(const std::string& from, const std::string& to) {
  count(&Counters::copies);
  return inner_->copy(from, to);
}

}  // namespace korvel
