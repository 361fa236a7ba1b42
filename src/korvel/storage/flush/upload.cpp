#include "korvel/storage/flush/upload.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "korvel/storage/objstore/mapped_file.h"

namespace korvel::flush {

namespace {

constexpr std::string_view kLengthMismatch = "spooled sidecar length disagrees with its descriptor";

StorageError eof_error(const char* text) { return StorageError(IoError{text, 0}); }

// One contiguous buffer for a single put or a part; a lone chunk is shared.
Bytes join(const std::vector<Bytes>& chunks) {
  if (chunks.size() == 1) return chunks[0];
  std::string out;
  size_t total = 0;
  for (const Bytes& c : chunks) total += c.size();
  out.reserve(total);
  for (const Bytes& c : chunks) out.append(c.view());
  return Bytes(std::move(out));
}

}  // namespace

uint64_t PutPayload::size() const {
  uint64_t n = 0;
  for (const Bytes& c : chunks) n += c.size();
  return n;
}

UploadBody payload_from_bytes(Bytes bytes) {
  PutPayload p;
  p.chunks.push_back(std::move(bytes));
  return UploadBody{std::move(p)};
}

SpooledBodyReader::SpooledBodyReader(SpooledBody body)
    : body_(std::move(body)), file_left_(body_.spool_len) {}

Result<std::optional<PutPayload>, StorageError> SpooledBodyReader::next_part(uint64_t max) {
  std::string buf;
  buf.reserve(static_cast<size_t>(max));
  while (buf.size() < max) {
    const uint64_t room = max - buf.size();
    if (next_chunk_ < body_.chunks.size()) {
      Bytes& chunk = body_.chunks[next_chunk_];
      const uint64_t take = std::min<uint64_t>(room, chunk.size() - chunk_offset_);
      buf.append(chunk.view().substr(chunk_offset_, take));
      chunk_offset_ += take;
      if (chunk_offset_ == chunk.size()) {
        chunk = Bytes();  // released once used
        ++next_chunk_;
        chunk_offset_ = 0;
      }
      continue;
    }
    if (file_left_ == 0) {
      body_.spool_file.reset();
      break;
    }
    if (!body_.spool_file) {
      return unexpected(eof_error("node-record spool disappeared before all bytes were uploaded"));
    }
    const size_t want = static_cast<size_t>(std::min(file_left_, room));
    const size_t at = buf.size();
    buf.resize(at + want);
    auto got = body_.spool_file->read_some(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()) + at, want));
    if (!got) return unexpected(std::move(got).error());
    if (*got == 0) return unexpected(eof_error("node-record spool was truncated before upload"));
    buf.resize(at + *got);
    file_left_ -= *got;
  }
  if (buf.empty()) return std::optional<PutPayload>{};
  PutPayload p;
  p.chunks.push_back(Bytes(std::move(buf)));
  return std::optional<PutPayload>(std::move(p));
}

MultipartUploadGuard::~MultipartUploadGuard() {
  // An upload still open here was abandoned part-way (an error or an early
  // return): abort it now rather than leave a billed partial upload behind.
  if (upload_) (void)upload_->abort();
}

StoreResult<void> MultipartUploadGuard::put_part(Bytes part) {
  if (!upload_) {
    return unexpected(ObjectStoreError::generic("multipart", "multipart upload guard used after completion"));
  }
  return upload_->put_part(std::move(part));
}

StoreResult<void> MultipartUploadGuard::complete() {
  if (!upload_) {
    return unexpected(ObjectStoreError::generic("multipart", "multipart upload guard used after completion"));
  }
  auto r = upload_->complete();
  if (!r) return unexpected(std::move(r).error());
  upload_.reset();
  return {};
}

void MultipartUploadGuard::abort() {
  if (upload_ && upload_->abort()) upload_.reset();
}

Result<void, StorageError> put_whole(ObjectStore& store, const std::string& key,
                                     const PutPayload& payload) {
  auto r = store.put(key, join(payload.chunks), PutMode::overwrite());
  if (!r) return unexpected(StorageError(std::move(r).error()));
  return {};
}

namespace {

Result<void, StorageError> upload_copied(ObjectStore& store, const std::string& key,
                                         const PutPayload& payload) {
  const uint64_t total = payload.size();
  if (total < kUploadPartBytes) return put_whole(store, key, payload);
  auto started = store.put_multipart(key);
  if (!started) return unexpected(StorageError(std::move(started).error()));
  MultipartUploadGuard guard(key, std::move(*started));

  // Parts are cut from the chunks up front; a part inside one chunk is a
  // slice of it, only a part that spans chunks is copied together.
  std::vector<Bytes> parts;
  std::vector<Bytes> pending;
  uint64_t pending_len = 0;
  for (const Bytes& chunk : payload.chunks) {
    size_t at = 0;
    while (at < chunk.size()) {
      const size_t take = static_cast<size_t>(
          std::min<uint64_t>(kUploadPartBytes - pending_len, chunk.size() - at));
      pending.push_back(chunk.slice(at, take));
      pending_len += take;
      at += take;
      if (pending_len == kUploadPartBytes) {
        parts.push_back(join(pending));
        pending.clear();
        pending_len = 0;
      }
    }
  }
  if (pending_len > 0) parts.push_back(join(pending));

  for (Bytes& part : parts) {
    const std::span<const uint8_t> sent = part.span();
    auto r = guard.put_part(std::move(part));
    if (!r) {
      guard.abort();
      return unexpected(StorageError(std::move(r).error()));
    }
    // A mapped SST body is read once here, so its pages need not stay
    // resident; a part copied together from several chunks is not a map.
    release_mapped_pages(sent);
  }
  if (auto r = guard.complete(); !r) {
    guard.abort();
    return unexpected(StorageError(std::move(r).error()));
  }
  return {};
}

}  // namespace

Result<void, StorageError> upload_parts(ObjectStore& store, const std::string& key,
                                        const PutPayload& payload) {
  // A body spooled to a file the store can name goes in without a copy.
  // Either way the file's descriptor goes with the put, so a store that
  // keeps the bytes (in memory) holds no descriptor per object.
  if (payload.chunks.size() == 1) {
    auto linked = store.put_linked(key, payload.chunks[0], PutMode::overwrite());
    if (!linked) return unexpected(StorageError(std::move(linked).error()));
    if (*linked) {
      forget_mapped_file(payload.chunks[0].span());
      // As after a copy: the pages the build touched need not stay resident.
      release_mapped_pages(payload.chunks[0].span());
      return {};
    }
  }
  auto put = upload_copied(store, key, payload);
  if (payload.chunks.size() == 1 && put) forget_mapped_file(payload.chunks[0].span());
  return put;
}


Result<void, StorageError> upload_spooled(UploadBody body, ObjectStore& store,
                                          const std::string& key) {
  if (auto* shared = std::get_if<PutPayload>(&body.v)) return upload_parts(store, key, *shared);
  SpooledBody& spooled = std::get<SpooledBody>(body.v);
  if (!spooled.spool_file && spooled.chunks.size() == 1 && spooled.chunks[0].size() == spooled.len) {
    // One piece, perhaps a mapped file the store can take in whole.
    return upload_parts(store, key, PutPayload{std::move(spooled.chunks)});
  }
  const uint64_t len = spooled.len;
  SpooledBodyReader reader(std::move(spooled));

  if (len < kUploadPartBytes) {
    auto part = reader.next_part(kUploadPartBytes);
    if (!part) return unexpected(std::move(part).error());
    PutPayload payload = part->has_value() ? std::move(**part) : PutPayload{};
    if (payload.size() != len) return unexpected(StorageError::invariant(std::string(kLengthMismatch)));
    return put_whole(store, key, payload);
  }

  auto started = store.put_multipart(key);
  if (!started) return unexpected(StorageError(std::move(started).error()));
  MultipartUploadGuard guard(key, std::move(*started));
  uint64_t sent = 0;
  for (;;) {
    auto part = reader.next_part(kUploadPartBytes);
    if (!part) {
      guard.abort();
      return unexpected(std::move(part).error());
    }
    if (!part->has_value()) break;
    const uint64_t n = (*part)->size();
    if (sent > std::numeric_limits<uint64_t>::max() - n) {
      guard.abort();
      return unexpected(StorageError::invariant("spooled upload byte count exceeds u64"));
    }
    sent += n;
    auto r = guard.put_part(std::move((*part)->chunks[0]));
    if (!r) {
      guard.abort();
      return unexpected(StorageError(std::move(r).error()));
    }
  }
  if (sent != len) {
    guard.abort();
    return unexpected(StorageError::invariant(std::string(kLengthMismatch)));
  }
  if (auto r = guard.complete(); !r) {
    guard.abort();
    return unexpected(StorageError(std::move(r).error()));
  }
  return {};
}

}  // namespace korvel::flush
