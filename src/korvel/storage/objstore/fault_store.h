// FaultInjectingStore: wraps another store for tests and makes chosen
// operations fail the way real stores and crashes do: a put that fails
// before it lands, a put that lands but reports failure, a put that answers
// "already exists", reads that return a body cut short or fail, streamed
// reads that misreport what they return, and multipart parts that fail. It
// counts every call. Completing a multipart upload counts as a put.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "korvel/storage/objstore/object_store.h"

namespace korvel {

class FaultInjectingStore : public ObjectStore {
 public:
  static constexpr const char* kStoreName = "FaultInjectingStore";

  enum class PutFault {
    FailBefore,     // nothing is written; a generic error
    FailAfter,      // the write lands, then a generic error is reported
    AlreadyExists,  // nothing is written; the already-exists error
  };

  // What a streamed read of a matching key claims about its answer.
  enum class AnswerFault {
    InvertedRange,  // the range ends before it starts
    PartialRange,   // the range stops one byte before the object's end
    Overstated,     // metadata and range count one byte more than the body holds
  };

  struct Counters {
    uint64_t gets = 0;  // whole and ranged reads
    uint64_t heads = 0;
    uint64_t puts = 0;  // single puts and multipart completions
    uint64_t multipart_starts = 0;
    uint64_t lists = 0;  // with and without delimiter
    uint64_t deletes = 0;
    uint64_t copies = 0;
    uint64_t faults = 0;  // injected failures so far
    uint64_t parts = 0;   // multipart parts handed over
    uint64_t multipart_completes = 0;  // completions that succeeded
    uint64_t multipart_aborts = 0;     // aborts that succeeded
    uint64_t pending_aborts = 0;       // aborts of listed leftover uploads tried
  };

  explicit FaultInjectingStore(ObjectStorePtr inner);

  // Arms a fault for the nth put (1-based, counted from now) among the puts
  // whose key contains `key_contains` (empty: every put). With `repeat`,
  // every matching put from the nth on fails.
  void fail_put(PutFault fault, uint64_t nth, std::string key_contains = "", bool repeat = false);
  // Reads of keys containing `key_contains` return at most `keep_bytes`
  // (a streamed read: a body that ends there, whatever its metadata says).
  void cut_reads(std::string key_contains, uint64_t keep_bytes);
  // Streamed reads of keys containing `key_contains` misreport their answer.
  void misanswer_reads(std::string key_contains, AnswerFault fault);
  // The nth multipart part (1-based, from now) of an upload whose key
  // contains `key_contains` fails; with `repeat` every later one too.
  void fail_part(uint64_t nth, std::string key_contains = "", bool repeat = false);
  // The nth read (whole or ranged) of a key containing `key_contains` fails.
  void fail_get(uint64_t nth, std::string key_contains = "", bool repeat = false);
  // The nth delete (from now) of a key containing `key_contains` fails and
  // leaves the object; with `repeat` every later one too.
  void fail_delete(uint64_t nth, std::string key_contains = "", bool repeat = false);
  // The nth abort (from now) of a listed leftover upload whose key contains
  // `key_contains` fails and leaves the upload; with `repeat` every later one.
  void fail_abort(uint64_t nth, std::string key_contains = "", bool repeat = false);
  // Multipart uploads started and neither completed nor aborted.
  uint64_t open_uploads() const;
  // Removes every armed fault.
  void clear_faults();

  Counters counters() const;
  ObjectStore& inner() { return *inner_; }

  StoreResult<Bytes> get(const std::string& key) override;
  StoreResult<Bytes> get_range(const std::string& key, ByteRange range) override;
  // The inner store's answer (its own file included) with the faults applied.
  StoreResult<StreamedGet> get_streamed(const std::string& key) override;
  StoreResult<ObjectMeta> head(const std::string& key) override;
  StoreResult<PutResult> put(const std::string& key, Bytes data, const PutMode& mode) override;
  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string& key) override;
  StoreResult<std::vector<ObjectMeta>> list(const std::string& prefix) override;
  StoreResult<ListResult> list_with_delimiter(const std::string& prefix) override;
  StoreResult<void> del(const std::string& key) override;
  StoreResult<void> copy(const std::string& from, const std::string& to) override;
  StoreResult<std::vector<PendingUpload>> list_pending_uploads(const std::string& prefix) override;
  StoreResult<void> abort_pending_upload(const PendingUpload& upload) override;
  StoreResult<void> flush_objects(const std::vector<std::string>& keys) override {
    return inner_->flush_objects(keys);
  }

  std::string display() const override { return "FaultInjectingStore(" + inner_->display() + ")"; }
  std::string identity() const override { return inner_->identity(); }
  // The inner store's answer, unless set_remote() was called.
  bool local() const override { return !remote_.load() && inner_->local(); }
  // From now on the store calls itself remote whatever it wraps, so that
  // callers take the paths they take on a cloud store.
  void set_remote() { remote_.store(true); }

  // The fault (if any) that the next put of `key` meets; counts the put.
  std::optional<PutFault> next_put_fault(const std::string& key);
  // Whether the next part of an upload of `key` fails; counts the part.
  bool next_part_fault(const std::string& key);
  void note_upload_end(bool completed);
  // Applies a fault around `write`, which performs the real write.
  template <class Write>
  StoreResult<PutResult> guarded_put(const std::string& key, Write&& write);

 private:
  struct PutRule {
    PutFault fault;
    uint64_t nth;
    std::string key_contains;
    bool repeat;
    uint64_t seen = 0;
    bool spent = false;
  };
  struct CountRule {
    uint64_t nth;
    std::string key_contains;
    bool repeat;
    uint64_t seen = 0;
    bool spent = false;
  };
  // Whether a call on `key` meets one of `rules`; caller holds mu_.
  static bool hit(std::vector<CountRule>& rules, const std::string& key);
  StoreResult<void> maybe_fail_get(const std::string& key);

  struct ReadRule {
    std::string key_contains;
    uint64_t keep_bytes;
  };

  Bytes maybe_cut(const std::string& key, Bytes body);
  std::optional<uint64_t> cut_for(const std::string& key);
  void count(uint64_t Counters::*field);

  ObjectStorePtr inner_;
  mutable std::mutex mu_;
  std::vector<PutRule> put_rules_;
  std::vector<ReadRule> read_rules_;
  std::vector<std::pair<std::string, AnswerFault>> answer_rules_;
  std::vector<CountRule> part_rules_;
  std::vector<CountRule> get_rules_;
  std::vector<CountRule> delete_rules_;
  std::vector<CountRule> abort_rules_;
  Counters counters_;
  std::atomic<bool> remote_{false};
};

template <class Write>
StoreResult<PutResult> FaultInjectingStore::guarded_put(const std::string& key, Write&& write) {
  auto fault = next_put_fault(key);
  if (fault == PutFault::FailBefore)
    return unexpected(ObjectStoreError::generic(kStoreName, "injected put failure for " + key));
  if (fault == PutFault::AlreadyExists)
    return unexpected(ObjectStoreError::already_exists(key, "injected"));
  auto result = write();
  if (fault == PutFault::FailAfter && result)
    return unexpected(
        ObjectStoreError::generic(kStoreName, "injected failure after the put of " + key));
  return result;
}

}  // namespace korvel
