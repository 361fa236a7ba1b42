/*
 * Reads, writes, copies, lists and deletes the objects of one bucket by JSON calls to the service.
 * make_gcs_store checks the settings, picks the credentials and builds the store; requests then go
 * through GcsStore::send, which appends the query, supplies the Authorization header and hands
 * over to send_signed. A status other than the expected ones becomes a store error in failure,
 * while object_document parses the JSON of a good answer. put_multipart opens an upload session
 * and returns an object that shares ownership of the store, regroups the parts into fixed-size
 * chunks and sends them in order, until complete sends the rest.
 */
#include "korvel/storage/objstore/cloud/gcs_store.h"

#include "korvel/core/json_value.h"
#include "korvel/storage/objstore/cloud/ascii_text.h"
#include "korvel/storage/objstore/cloud/cloud_object_store.h"
#include "korvel/storage/objstore/cloud/cloud_upload.h"
#include "korvel/storage/objstore/cloud/gcs_auth.h"
#include "korvel/storage/objstore/cloud/http_time.h"
#include "korvel/storage/objstore/cloud/url_encoding.h"
#include "korvel/storage/objstore/redact.h"

namespace korvel::cloud {
namespace {

// 256 KiB, or 262144 bytes: in a resumable upload each chunk but the last must be a multiple of
// this, which make_gcs_store checks once for the configured chunk size.
constexpr uint64_t kResumableQuantum = 256 << 10;
// A rewrite of a large object takes one call per chunk the service copies.
constexpr uint32_t kMaxRewriteCalls = 10000;
// Far above the values of a listing page of a thousand objects, and a bound
// on the tree that a 64 MiB answer can grow.
constexpr size_t kMaxAnswerValues = 500000;

using json::JsonValue;

// Must be owned by a shared_ptr, because put_multipart calls shared_from_this to let an upload
// keep the store alive.
class GcsStore final : public CloudObjectStore, public std::enable_shared_from_this<GcsStore> {
 public:
  // The base class is initialized before the members, so the prefix and retry settings are read
  // from config before it is moved into config_.
  GcsStore(GcsStoreConfig config, Endpoint endpoint, std::unique_ptr<GcsAuth> auth,
           std::shared_ptr<HttpTransport> transport)
      : CloudObjectStore(kGcsStoreName, config.prefix, "the page token did not advance", std::move(transport),
                         config.options.retry),
        config_(std::move(config)),
        endpoint_(std::move(endpoint)),
        auth_(std::move(auth)) {
    // The auth object holds the token; the stored settings keep no copy.
    config_.bearer_token.clear();
  }

  // Without alt=media the object URL answers with the metadata document instead of the content, so
  // 1 MiB is room enough whatever the size of the object.
  StoreResult<ObjectMeta> head(const std::string& key) override {
    auto r = KORVEL_TRY(send("GET", object_url(key), {}, {}, Bytes(), 1 << 20, "head", key));
    if (r.status != 200) return unexpected(failure(r, RequestIntent::Read, "head", key));
    auto doc = KORVEL_TRY(object_document(r, "head", key));
    return meta_of(doc, key);
  }

  StoreResult<PutResult> put(const std::string& key, Bytes data, const PutMode& mode) override {
    // An invalid combination of mode and version returns here, before any request is sent.
    const PutCondition condition = KORVEL_TRY(put_condition(key, mode, &PutMode::version, "generation (version)"));
    QueryParams q{{"uploadType", "media"}, {"name", key_prefix().full_key(key)}};
    // Generation 0 stands for "no live object", so the service itself refuses the put if the key
    // exists, with no gap between a check and the write.
    if (condition.create_only) q.emplace_back("ifGenerationMatch", "0");
    if (condition.match) q.emplace_back("ifGenerationMatch", *condition.match);
    auto r = KORVEL_TRY(send("POST", upload_url(), q, {{"Content-Type", "application/octet-stream"}}, std::move(data),
                             1 << 20, "put", key));
    // The intent comes from the condition, not a fixed Write, so that the error mapping can take
    // account of what the caller demanded.
    if (r.status != 200 && r.status != 201) return unexpected(failure(r, condition.intent, "put", key));
    auto doc = KORVEL_TRY(object_document(r, "put", key));
    return put_result(doc);
  }

  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string& key) override;

  StoreResult<void> del(const std::string& key) override {
    auto r = KORVEL_TRY(send("DELETE", object_url(key), {}, {}, Bytes(), 1 << 20, "delete", key));
    // A missing object counts as deleted, so repeating a delete whose first answer was lost still
    // succeeds.
    if (r.status == 200 || r.status == 204 || r.status == 404) return {};
    return unexpected(failure(r, RequestIntent::Write, "delete", key));
  }

  // Copies within the bucket on the service's side, without moving the content through this
  // process. One call may copy only a part; its answer then carries a token that the next call
  // must send back to continue.
  StoreResult<void> copy(const std::string& from, const std::string& to) override {
    const std::string url = object_url(from) + "/rewriteTo/b/" + percent_encode(config_.bucket, false) + "/o/" +
                            percent_encode(key_prefix().full_key(to), false);
    std::string token;
    for (uint32_t call = 0; call < kMaxRewriteCalls; ++call) {
      QueryParams q;
      if (!token.empty()) q.emplace_back("rewriteToken", token);
      auto r = KORVEL_TRY(send("POST", url, q, {}, Bytes(), 1 << 20, "copy", from));
      if (r.status != 200) return unexpected(failure(r, RequestIntent::Read, "copy", from));
      auto doc = KORVEL_TRY(object_document(r, "copy", from));
      const JsonValue* done = doc.find("done");
      // A missing "done" ends the loop as success. A value that is not a boolean gives a null
      // pointer here and is treated as unfinished, so it still needs a new token.
      const bool* finished = done ? std::get_if<bool>(&done->v) : nullptr;
      if (done == nullptr || (finished && *finished)) return {};
      auto next = doc.member_text("rewriteToken");
      // A repeated token would ask for the same step again, so the loop stops at once instead of
      // using up its remaining calls.
      if (!next || next->empty() || *next == token)
        return unexpected(request_error(kGcsStoreName, "copy", from, "unfinished rewrite without a new token"));
      token = std::move(*next);
    }
    return unexpected(request_error(kGcsStoreName, "copy", from, "rewrite did not finish"));
  }

  std::string display() const override { return "GoogleCloudStorage(" + config_.bucket + ")"; }

  std::string identity() const override {
    return "gs://" + endpoint_.authority + endpoint_.base_path + "/" + config_.bucket + "/" + key_prefix().text();
  }

  ObjectStoreError failure(const HttpResponse& r, RequestIntent intent, std::string_view op,
                           const std::string& key) const override {
    // Starts with the status alone. A body that is not JSON, such as a proxy's error page, leaves
    // code and message empty and the mapping still has the status to go by.
    ServiceFailure f{r.status, "", ""};
    if (auto doc = json::value_from_slice(r.body.view(), kMaxAnswerValues)) {
      if (const JsonValue* err = doc->find("error")) {
        f.message = err->member_text("message").value_or("");
        // The machine-readable reason sits in the first entry of the nested "errors" list, not
        // beside the message: {"error":{"message":"...","errors":[{"reason":"..."}]}}.
        if (const JsonValue* errors = err->find("errors"); errors && !errors->items().empty())
          f.code = errors->items().front().member_text("reason").value_or("");
      }
    }
    return map_service_failure(kGcsStoreName, op, key, intent, f, scrubber());
  }

  // ---- used by the resumable upload ----

  // url carries no query; authorize=false for resumable session URIs, which
  // are credentials of their own.
  Result<HttpResponse, ObjectStoreError> send(const std::string& method, const std::string& url, QueryParams query,
                                              HeaderList headers, Bytes body, uint64_t max_response,
                                              std::string_view op, const std::string& key, bool authorize = true) {
    std::string full = url;
    // With an empty query the URL is left untouched, which the session URIs rely on: they carry
    // parameters of their own and must be used exactly as the service gave them.
    if (!query.empty()) full += (url.find('?') == std::string::npos ? "?" : "&") + encode_query(query);
    return send_signed(
        {method, std::move(full), std::move(headers), std::move(body), max_response},
        [&](HttpRequest& req) -> Result<void, HttpError> {
          if (!authorize) return {};
          // An error while getting a token ends the request before it is sent. An empty optional
          // is no error: the request goes out without the header, as with the emulator.
          auto auth = KORVEL_TRY(auth_->authorization());
          if (auth) req.headers.emplace_back("Authorization", std::move(*auth));
          return {};
        },
        op, key);
  }

  Result<JsonValue, ObjectStoreError> object_document(const HttpResponse& r, std::string_view op,
                                                      const std::string& key) const {
    // The limit on values bounds the memory of the parsed tree, which can be far larger than the
    // text. Valid JSON that is not an object, such as "[]", is refused too, but without a parser
    // error in the text.
    auto doc = json::value_from_slice(r.body.view(), kMaxAnswerValues);
    if (!doc || doc->kind() != JsonValue::Kind::Object)
      return unexpected(request_error(kGcsStoreName, op, key,
                                      "malformed answer" + (doc ? std::string() : ": " + doc.error().to_string())));
    return std::move(*doc);
  }

  // The generation is kept as text under the name version, the form in which a later conditional
  // put sends it back as ifGenerationMatch.
  static PutResult put_result(const JsonValue& doc) {
    PutResult out;
    out.e_tag = doc.member_text("etag");
    out.version = doc.member_text("generation");
    return out;
  }

  // Takes the location from the caller: head passes its key, list_page the name in the item. The
  // JSON API writes size as a decimal string, hence the parse from text; a missing or unreadable
  // size or time leaves the field at its default.
  static ObjectMeta meta_of(const JsonValue& doc, std::string location) {
    ObjectMeta meta;
    meta.location = std::move(location);
    if (auto v = parse_decimal_u64(doc.member_text("size").value_or(""))) meta.size = *v;
    if (auto ms = parse_iso8601_ms(doc.member_text("updated").value_or(""))) meta.last_modified_ms = *ms;
    meta.e_tag = doc.member_text("etag");
    meta.version = doc.member_text("generation");
    return meta;
  }

  std::string object_url(const std::string& key) const {
    // The API expects the full object name as a single path segment, so it has to be
    // percent-encoded; a raw slash in a key would split the path.
    return bucket_url() + "/o/" + percent_encode(key_prefix().full_key(key), false);
  }
  std::string bucket_url() const {
    return endpoint_.origin() + endpoint_.base_path + "/storage/v1/b/" + percent_encode(config_.bucket, false);
  }
  // Uploads have a path prefix of their own, and the object name travels in the query parameter
  // "name" instead of the path.
  std::string upload_url() const {
    return endpoint_.origin() + endpoint_.base_path + "/upload/storage/v1/b/" + percent_encode(config_.bucket, false) +
           "/o";
  }

  const GcsStoreConfig& config() const { return config_; }

 protected:
  Result<HttpResponse, ObjectStoreError> send_get(const std::string& key, HeaderList headers, uint64_t max_response,
                                                  std::string_view op) override {
    // The same URL as in head; alt=media is what makes the service return the content.
    return send("GET", object_url(key), {{"alt", "media"}}, std::move(headers), Bytes(), max_response, op, key);
  }

  StoreResult<ListPage> list_page(const std::string& prefix, const std::string& list_prefix, bool delimited,
                                  const std::string& token) override {
    // list_prefix is what the service filters by; prefix serves only to name the listing in error
    // texts.
    const QueryParams q = listing_query({{"maxResults", std::to_string(config_.options.list_page_size)}}, list_prefix,
                                        delimited, "pageToken", token);
    auto r = KORVEL_TRY(send("GET", bucket_url() + "/o", q, {}, Bytes(), 64ull << 20, "list", prefix));
    if (r.status != 200) return unexpected(failure(r, RequestIntent::Read, "list", prefix));
    auto doc = KORVEL_TRY(object_document(r, "list", prefix));
    ListPage page;
    // The service leaves out "items" and "prefixes" when they are empty, so their absence is a
    // valid page and not an error.
    if (const JsonValue* items = doc.find("items")) {
      for (const JsonValue& item : items->items())
        page.objects.push_back(meta_of(item, item.member_text("name").value_or("")));
    }
    if (const JsonValue* prefixes = doc.find("prefixes")) {
      for (const JsonValue& p : prefixes->items()) page.common_prefixes.push_back(p.text().value_or(""));
    }
    // next_token stays unset on the last page; an empty token is treated the same way, since
    // sending it would start the listing over.
    if (auto next = doc.member_text("nextPageToken"); next && !next->empty()) page.next_token = std::move(next);
    return page;
  }

  // A fresh token may have come with the request just sent.
  SecretScrubber scrubber() const override {
    SecretScrubber s;
    for (auto& secret : auth_->secrets()) s.add(std::move(secret));
    return s;
  }

 private:

  GcsStoreConfig config_;
  Endpoint endpoint_;
  std::unique_ptr<GcsAuth> auth_;
};

// Callers may hand in parts of any size, but the session takes one gapless stream of chunks.
// buffer_ bridges the two: the bytes from consumed_ to its end are accepted but unsent, and sent_
// is the offset in the object at which they belong.
class GcsResumableUpload final : public CloudUpload {
 public:
  GcsResumableUpload(std::shared_ptr<GcsStore> store, std::string key, std::string session)
      : CloudUpload("GcsResumableUpload", kGcsStoreName, std::move(key)),
        store_(std::move(store)),
        session_(std::move(session)) {}

  // With a chunk size of 256 KiB, a first part of 600 KiB sends two chunks and keeps 88 KiB for
  // the next call. A part smaller than a chunk may send nothing, so its errors can surface in a
  // later put_part or in complete.
  StoreResult<void> put_part(Bytes data) override {
    KORVEL_TRY(check_open("put_part"));
    buffer_.append(data.view());
    const uint64_t chunk = store_->config().multipart_chunk_size;
    while (buffer_.size() - consumed_ >= chunk) {
      KORVEL_TRY(send_chunk(chunk, false));
    }
    // Drops the sent bytes once after the loop, not after each chunk, which would move the tail
    // every time. The loop leaves less than one chunk unsent, so the half-way test holds whenever
    // a chunk went out.
    if (consumed_ > 0 && consumed_ * 2 >= buffer_.size()) {
      buffer_.erase(0, consumed_);
      consumed_ = 0;
    }
    return {};
  }

  StoreResult<PutResult> complete() override {
    KORVEL_TRY(check_open("complete"));
    // The rest is shorter than one chunk after a successful put_part and may be empty; the final
    // chunk is exempt from the 256 KiB rule.
    auto r = KORVEL_TRY(send_chunk(buffer_.size() - consumed_, true));
    if (r.status != 200 && r.status != 201)
      return unexpected(store_->failure(r, RequestIntent::Write, "complete_multipart", key_));
    // Comes before the answer is parsed: the service has accepted the last chunk by now, so the
    // upload is over even if the document proves malformed.
    finish();
    auto doc = KORVEL_TRY(store_->object_document(r, "complete_multipart", key_));
    return GcsStore::put_result(doc);
  }

  StoreResult<void> abort() override {
    KORVEL_TRY(check_open("abort"));
    // An unfinished session never shows an object, so the cancel is a
    // courtesy: whatever the service answers, nothing is left under the key.
    KORVEL_TRY(store_->send("DELETE", session_, {}, {}, Bytes(), 1 << 20, "abort_multipart", key_, false));
    // Reached for any HTTP status; only an error returned by send itself leaves before this.
    finish();
    return {};
  }

 private:
  // Sends len buffered bytes; the last chunk states the total size.
  Result<HttpResponse, ObjectStoreError> send_chunk(uint64_t len, bool last) {
    const uint64_t first = sent_;
    std::string range;
    if (len == 0) {
      range = "bytes */" + std::to_string(sent_);
    } else {
      range = "bytes " + std::to_string(first) + "-" + std::to_string(first + len - 1) + "/" +
              (last ? std::to_string(first + len) : std::string("*"));
    }
    Bytes body = Bytes::copy_of(std::string_view(buffer_).substr(consumed_, len));
    auto r = KORVEL_TRY(store_->send("PUT", session_, {}, {{"Content-Range", range}}, std::move(body), 1 << 20,
                                     "put_part", key_, false));
    // 308 is the service's word for "chunk taken, session still open", so even a 200 is a failure
    // before the last chunk. The status of the last chunk is left for complete to judge.
    if (!last && r.status != 308) return unexpected(store_->failure(r, RequestIntent::Write, "put_part", key_));
    // consumed_ is a position in buffer_ and returns to 0 when put_part trims it; sent_ is a
    // position in the object and only grows.
    consumed_ += len;
    sent_ += len;
    return r;
  }

  std::shared_ptr<GcsStore> store_;
  std::string session_;
  std::string buffer_;
  uint64_t consumed_ = 0;  // bytes of buffer_ already sent
  uint64_t sent_ = 0;      // bytes sent in total
};

// A resumable session writes no object until its last chunk, and only the
// process that opened it holds its session URI; the JSON API this store
// speaks lists no sessions. So a killed writer leaves nothing to list or
// abort, and the store keeps the default list_pending_uploads (none).
StoreResult<std::unique_ptr<MultipartUpload>> GcsStore::put_multipart(const std::string& key) {
  // Opens the session with an empty body, so the type of the coming content goes in a header of
  // its own. No condition is sent, and an existing object is replaced on completion.
  auto r = KORVEL_TRY(send("POST", upload_url(), {{"uploadType", "resumable"}, {"name", key_prefix().full_key(key)}},
                           {{"X-Upload-Content-Type", "application/octet-stream"}}, Bytes(), 1 << 20, "put_multipart",
                           key));
  if (r.status != 200 && r.status != 201) return unexpected(failure(r, RequestIntent::Write, "put_multipart", key));
  // The name must be in lower case, as HttpResponse::header compares it exactly.
  const std::string* location = r.header("location");
  if (location == nullptr || location->empty())
    return unexpected(request_error(kGcsStoreName, "put_multipart", key, "the answer holds no session URI"));
  // The session URI must stay on the service's own scheme and host.
  if (!location->starts_with(endpoint_.origin() + "/"))
    return unexpected(request_error(kGcsStoreName, "put_multipart", key, "the session URI points to another host"));
  // The slash in the check above closes the host name, so a host that merely begins with the
  // expected one does not pass.
  return std::unique_ptr<MultipartUpload>(std::make_unique<GcsResumableUpload>(shared_from_this(), key, *location));
}

}  // namespace

// Reports bad settings as error texts before a store exists. The credentials are tried in a fixed
// order: emulator, service account file, bearer token.
Result<ObjectStorePtr, std::string> make_gcs_store(const GcsStoreConfig& config, std::shared_ptr<HttpTransport> transport) {
  if (config.bucket.empty()) return unexpected(std::string("GCS store needs a bucket name"));
  if (config.options.list_page_size == 0 || config.options.list_page_size > 1000)
    return unexpected(std::string("GCS list page size must be between 1 and 1000"));
  // For example, 1 MiB passes, while 300 KiB leaves a remainder of 44 KiB and is refused.
  if (config.multipart_chunk_size == 0 || config.multipart_chunk_size % kResumableQuantum != 0)
    return unexpected(std::string("GCS multipart chunk size must be a positive multiple of 256 KiB"));
  Endpoint endpoint{"https", "storage.googleapis.com", ""};
  if (!config.endpoint.empty()) {
    // An emulator address may come without a scheme ("localhost:9023").
    auto parsed = parse_endpoint(config.endpoint, config.emulator);
    if (!parsed) return unexpected("invalid GCS endpoint '" + redact::uri(config.endpoint) + "'");
    endpoint = std::move(*parsed);
  }
  // Over plain HTTP the token would travel unencrypted; the emulator gets none.
  if (endpoint.scheme == "http" && !config.emulator)
    return unexpected("GCS endpoint '" + redact::uri(config.endpoint) + "' uses plain HTTP; only the emulator may");
  std::unique_ptr<GcsAuth> auth;
  // Tested first, so credentials that are also configured are ignored and never sent to an
  // emulator.
  if (config.emulator) {
    auth = make_anonymous_auth();
  } else if (!config.service_account.empty()) {
    // The key file is read now, so a missing or malformed one fails the creation of the store and
    // not its first request.
    auto key = read_service_account_file(config.service_account);
    if (!key) return unexpected(std::move(key).error());
    // Passes a copy of the pointer, since the store takes the same transport below.
    auth = make_service_account_auth(std::move(*key), transport, config.options.retry);
  } else if (!config.bearer_token.empty()) {
    auth = make_bearer_auth(config.bearer_token);
  } else {
    return unexpected(std::string(
        "missing GCS credentials: set service_account, GOOGLE_APPLICATION_CREDENTIALS or GOOGLE_OAUTH_ACCESS_TOKEN"));
  }
  return ObjectStorePtr(std::make_shared<GcsStore>(config, std::move(endpoint), std::move(auth), std::move(transport)));
}

Result<ObjectStorePtr, std::string> make_gcs_store(const GcsStoreConfig& config) {
  return make_gcs_store(config, make_curl_transport(config.options.timeouts));
}

}  // namespace korvel::cloud
