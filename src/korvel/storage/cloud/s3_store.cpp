/*
 * Implements the object store interface over the S3 REST protocol. Operations build a path, query
 * and headers and pass them to one send routine, which hashes the body, signs and retries, and
 * leaves the HTTP status for the caller to judge. Service and transport failures are turned into
 * store errors by mapping functions that receive the secret scrubber. A multipart upload shares
 * ownership of its store, gathers small writes into parts and is closed by a successful complete
 * or abort. The factory functions at the end check the settings and pick the address form before a
 * store exists.
 */
#include "korvel/storage/cloud/s3_store.h"

#include <algorithm>
#include <thread>

#include "korvel/storage/cloud/ascii_text.h"
#include "korvel/storage/cloud/cloud_crypto.h"
#include "korvel/storage/cloud/http_time.h"
#include "korvel/storage/cloud/key_prefix.h"
#include "korvel/storage/cloud/range_reads.h"
#include "korvel/storage/cloud/service_error.h"
#include "korvel/storage/cloud/sigv4_signer.h"
#include "korvel/storage/cloud/url_encoding.h"
#include "korvel/storage/cloud/xml_reader.h"

namespace korvel::cloud {
namespace {

// Used as the payload hash of every request without a body.
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// S3 numbers parts 1..10000.
constexpr uint32_t kMaxParts = 10000;

// Has to be owned by a shared_ptr, as make_s3_store arranges: put_multipart calls
// shared_from_this, which throws on an object that is not.
class S3Store final : public ObjectStore, public std::enable_shared_from_this<S3Store> {
 public:
  // Members are initialised in declaration order, so config_ is filled before prefix_ and signer_
  // read from it. The parameter itself is already moved from by then, and declaring config_ later
  // would hand them unset settings.
  S3Store(S3StoreConfig config, Endpoint endpoint, bool virtual_hosted, std::shared_ptr<HttpTransport> transport)
      : config_(std::move(config)),
        endpoint_(std::move(endpoint)),
        virtual_hosted_(virtual_hosted),
        prefix_(config_.prefix),
        signer_(config_.credentials, config_.region, "s3"),
        transport_(std::move(transport)) {
    // Both secrets are registered before the reset below empties them.
    scrubber_.add(config_.credentials.secret_access_key);
    scrubber_.add(config_.credentials.session_token);
    // The signer holds the credentials; the stored settings keep no copy.
    config_.credentials = AwsCredentials{};
  }

  StoreResult<Bytes> get(const std::string& key) override {
    // UINT64_MAX leaves the size of a whole-object read unlimited, unlike the other requests here,
    // which state a bound.
    auto r = KORVEL_TRY(send("GET", object_path(key), {}, {}, Bytes(), UINT64_MAX, "get", key));
    if (r.status != 200) return unexpected(failure(r, RequestIntent::Read, "get", key));
    return std::move(r.body);
  }

  StoreResult<Bytes> get_range(const std::string& key, ByteRange range) override {
    if (range.end < range.start)
      return unexpected(ObjectStoreError::generic(std::string(kS3StoreName), "get_range " + key + ": range end " +
                                                                                 std::to_string(range.end) +
                                                                                 " before start " +
                                                                                 std::to_string(range.start)));
    // An HTTP byte range names its last byte inclusively and so cannot express an empty range. A
    // HEAD request fetches the object's size instead, and range_past_end forms the answer from it.
    if (range.end == range.start) {
      const ObjectMeta meta = KORVEL_TRY(head(key));
      return range_past_end(kS3StoreName, key, range, meta.size);
    }
    // The bound leaves room for an error document when the range is tiny.
    auto r = KORVEL_TRY(send("GET", object_path(key), {}, {{"Range", range_header(range)}}, Bytes(),
                             std::max<uint64_t>(range.end - range.start, 1 << 16), "get_range", key));
    // A server may ignore the Range header and answer 200 with the whole object, and 416 says the
    // range lies outside it. Both go on to range_from_response instead of being failures here.
    if (r.status != 200 && r.status != 206 && r.status != 416)
      return unexpected(failure(r, RequestIntent::Read, "get_range", key));
    auto got = KORVEL_TRY(range_from_response(kS3StoreName, key, range, r));
    if (got) return std::move(*got);
    // The response alone gave no bytes to return, so the size is asked for separately to form the
    // answer.
    const ObjectMeta meta = KORVEL_TRY(head(key));
    return range_past_end(kS3StoreName, key, range, meta.size);
  }

  StoreResult<std::vector<Bytes>> get_ranges(const std::string& key, const std::vector<ByteRange>& ranges) override {
    return get_ranges_coalesced(*this, kS3StoreName, key, ranges);
  }

  StoreResult<ObjectMeta> head(const std::string& key) override {
    auto r = KORVEL_TRY(send("HEAD", object_path(key), {}, {}, Bytes(), 1 << 16, "head", key));
    // An answer to HEAD carries no body, so the error is mapped from the status without a service
    // code.
    if (r.status != 200) return unexpected(failure(r, RequestIntent::Read, "head", key));
    ObjectMeta meta;
    meta.location = key;
    // A header that is missing or does not parse leaves its field at the default; it does not fail
    // the call.
    if (const std::string* h = r.header("content-length"))
      if (auto n = parse_decimal_u64(*h)) meta.size = *n;
    if (const std::string* v = r.header("last-modified"))
      if (auto ms = parse_rfc1123_ms(*v)) meta.last_modified_ms = *ms;
    if (const std::string* v = r.header("etag")) meta.e_tag = *v;
    if (const std::string* v = r.header("x-amz-version-id")) meta.version = *v;
    return meta;
  }

  StoreResult<PutResult> put(const std::string& key, Bytes data, const PutMode& mode) override {
    HeaderList headers;
    RequestIntent intent = RequestIntent::Write;
    if (mode.kind == PutMode::Kind::Create) {
      // With "*" the server stores the object only if the key holds none yet. The intent travels
      // along so that a refused condition can be mapped differently from a failed plain write.
      headers.emplace_back("If-None-Match", "*");
      intent = RequestIntent::Create;
    } else if (mode.kind == PutMode::Kind::Update) {
      if (!mode.e_tag)
        return unexpected(ObjectStoreError::generic(std::string(kS3StoreName),
                                                    "put " + key + ": a conditional update needs the object's e_tag"));
      // The write succeeds only while the object still carries this tag.
      headers.emplace_back("If-Match", *mode.e_tag);
      intent = RequestIntent::Update;
    }
    // This loop covers only the conflict answer and is separate from the retries inside send. With
    // max_retries = 3 it calls send at most four times, since attempt 3 falls through to the
    // failure. Headers and data are passed without moving, so they are intact for the next round.
    for (uint32_t attempt = 0;; ++attempt) {
      auto r = KORVEL_TRY(send("PUT", object_path(key), {}, headers, data, 1 << 20, "put", key));
      if (r.status == 200) return put_result(r);
      // S3 answers 409 ConditionalRequestConflict while a competing
      // conditional write is in flight; a retry learns who won.
      if (r.status == 409 && intent != RequestIntent::Write && attempt < config_.options.retry.max_retries &&
          service_code(r) == "ConditionalRequestConflict") {
        std::this_thread::sleep_for(config_.options.retry.jittered(attempt));
        continue;
      }
      return unexpected(failure(r, intent, "put", key));
    }
  }

  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string& key) override;

  StoreResult<std::vector<ObjectMeta>> list(const std::string& prefix) override {
    // Without a delimiter the listing is flat, so only the objects are handed on.
    ListResult all = KORVEL_TRY(list_pages(prefix, false));
    return std::move(all.objects);
  }

  StoreResult<ListResult> list_with_delimiter(const std::string& prefix) override { return list_pages(prefix, true); }

  StoreResult<void> del(const std::string& key) override {
    auto r = KORVEL_TRY(send("DELETE", object_path(key), {}, {}, Bytes(), 1 << 20, "delete", key));
    // A key that is already gone counts as deleted, so repeating a delete whose first answer was
    // lost still succeeds.
    if (r.status == 200 || r.status == 204 || r.status == 404) return {};
    return unexpected(failure(r, RequestIntent::Write, "delete", key));
  }

  StoreResult<void> copy(const std::string& from, const std::string& to) override {
    // The header names the bucket in the path form even when requests carry it in the host name.
    // The store's prefix is applied here because the source does not pass through object_path.
    const std::string source = "/" + config_.bucket + "/" + percent_encode(prefix_.full_key(from), true);
    for (uint32_t attempt = 0;; ++attempt) {
      auto r = KORVEL_TRY(send("PUT", object_path(to), {}, {{"x-amz-copy-source", source}}, Bytes(), 1 << 20, "copy", from));
      // Errors name the source key, and a plain status failure is mapped as a failed read of it.
      if (r.status != 200) return unexpected(failure(r, RequestIntent::Read, "copy", from));
      // S3 may report a failed copy inside a 200 answer.
      auto doc = parse_xml(r.body.view());
      if (!doc || doc->name != "Error") return {};
      const std::string code = doc->child_text("Code");
      if ((code == "InternalError" || code == "SlowDown") && attempt < config_.options.retry.max_retries) {
        std::this_thread::sleep_for(config_.options.retry.jittered(attempt));
        continue;
      }
      // The HTTP status was 200, so 500 is put in its place to have the mapping treat the answer
      // as a server failure.
      return unexpected(map_service_failure(kS3StoreName, "copy", from, RequestIntent::Write,
                                            {500, code, doc->child_text("Message")}, scrubber_));
    }
  }

  std::string display() const override { return "AmazonS3(" + config_.bucket + ")"; }

  // Leaves out the scheme and the host style: the bucket stands in the path here even for virtual
  // hosting, and an http and an https endpoint with the same authority give the same text.
  std::string identity() const override {
    return "s3://" + endpoint_.authority + endpoint_.base_path + "/" + config_.bucket + "/" + prefix_.text();
  }

  // ---- used by the multipart upload ----

  Result<HttpResponse, ObjectStoreError> send(const std::string& method, const std::string& path, QueryParams query,
                                              HeaderList headers, Bytes body, uint64_t max_response,
                                              std::string_view op, const std::string& key) {
    // Hashed once outside the callback, because the body is the same on every try.
    const std::string payload_hash = body.empty() ? std::string(kEmptySha256) : hex_lower(sha256(body.view()));
    // The host and the path from object_path or bucket_path both depend on virtual_hosted_. If
    // they disagreed, the bucket would be named twice or not at all.
    std::string host = virtual_hosted_ ? config_.bucket + "." + endpoint_.authority : endpoint_.authority;
    std::string url = endpoint_.scheme + "://" + host + path;
    // The signer below gets the same pairs unencoded. URL and signature have to describe one
    // query, or the server rejects the request.
    if (!query.empty()) url += "?" + encode_query(query);
    // The request is built anew for each try, so each signature carries the current time; S3
    // refuses one whose timestamp is too far from its own clock.
    auto response = send_with_retry(*transport_, config_.options.retry, [&]() -> Result<HttpRequest, HttpError> {
      HttpRequest req;
      req.method = method;
      req.url = url;
      req.headers = headers;
      // Signature Version 4 covers the Host header, so it is set explicitly and before signing.
      req.headers.emplace_back("Host", host);
      req.body = body;
      req.max_response_bytes = max_response;
      signer_.sign(req, path, query, payload_hash, unix_now_seconds());
      return req;
    });
    // Only a request that got no usable HTTP response ends here; error statuses are returned as
    // ordinary responses.
    if (!response) return unexpected(map_transport_failure(kS3StoreName, op, key, response.error(), scrubber_));
    return std::move(*response);
  }

  // A body that is not XML yields an empty code, which matches none of the codes the caller looks
  // for.
  static std::string service_code(const HttpResponse& r) {
    auto doc = parse_xml(r.body.view());
    return doc ? doc->child_text("Code") : std::string();
  }

  ObjectStoreError failure(const HttpResponse& r, RequestIntent intent, std::string_view op, const std::string& key) const {
    // The status is enough for the mapping: code and message stay empty when the body is missing
    // or is not XML, as a proxy's error page may be.
    ServiceFailure f{r.status, "", ""};
    if (!r.body.empty()) {
      if (auto doc = parse_xml(r.body.view())) {
        f.code = doc->child_text("Code");
        f.message = doc->child_text("Message");
      }
    }
    return map_service_failure(kS3StoreName, op, key, intent, f, scrubber_);
  }

  static PutResult put_result(const HttpResponse& r) {
    PutResult out;
    // Kept exactly as the server sent it, so that put can return it unchanged in If-Match.
    if (const std::string* v = r.header("etag")) out.e_tag = *v;
    if (const std::string* v = r.header("x-amz-version-id")) out.version = *v;
    return out;
  }

  // For bucket "b", full key "k1" and no base path this gives "/b/k1" in path style and "/k1" with
  // virtual hosting.
  std::string object_path(const std::string& key) const {
    std::string path = endpoint_.base_path;
    if (!virtual_hosted_) path += "/" + percent_encode(config_.bucket, false);
    return path + "/" + percent_encode(prefix_.full_key(key), true);
  }

  std::string bucket_path() const {
    std::string path = endpoint_.base_path;
    if (!virtual_hosted_) path += "/" + percent_encode(config_.bucket, false);
    // With virtual hosting and no base path nothing is left, but a request path has to be at least
    // "/".
    return path.empty() ? "/" : path;
  }

  const S3StoreConfig& config() const { return config_; }
  const SecretScrubber& scrubber() const { return scrubber_; }

 private:
  // Fetches page after page until the server says the listing is complete. With delimited set,
  // keys that have a further "/" after the prefix are grouped into common prefixes instead of
  // being listed one by one.
  StoreResult<ListResult> list_pages(const std::string& prefix, bool delimited) {
    ListResult out;
    const std::string list_prefix = prefix_.list_prefix(prefix);
    std::string token;
    for (;;) {
      // Prefix and delimiter are sent again with every page, since the continuation token only
      // marks the position within the same listing.
      QueryParams q{{"list-type", "2"}, {"max-keys", std::to_string(config_.options.list_page_size)}};
      if (!list_prefix.empty()) q.emplace_back("prefix", list_prefix);
      if (delimited) q.emplace_back("delimiter", "/");
      if (!token.empty()) q.emplace_back("continuation-token", token);
      auto r = KORVEL_TRY(send("GET", bucket_path(), q, {}, Bytes(), 64ull << 20, "list", prefix));
      if (r.status != 200) return unexpected(failure(r, RequestIntent::Read, "list", prefix));
      auto doc = parse_xml(r.body.view());
      if (!doc || doc->name != "ListBucketResult")
        return unexpected(ObjectStoreError::generic(std::string(kS3StoreName),
                                                    "list " + prefix + ": malformed listing: " +
                                                        (doc ? "unexpected root <" + doc->name + ">" : doc.error())));
      for (const XmlElement* c : doc->children_named("Contents")) {
        // Keys come back with the store's own prefix. One that cannot be stripped is outside this
        // store and is skipped.
        auto location = prefix_.strip(c->child_text("Key"));
        if (!location) continue;
        ObjectMeta meta;
        meta.location = std::move(*location);
        if (auto v = parse_decimal_u64(c->child_text("Size"))) meta.size = *v;
        if (auto ms = parse_iso8601_ms(c->child_text("LastModified"))) meta.last_modified_ms = *ms;
        if (const XmlElement* e = c->child("ETag")) meta.e_tag = e->text;
        out.objects.push_back(std::move(meta));
      }
      for (const XmlElement* c : doc->children_named("CommonPrefixes")) {
        // A prefix that strips to "a/b/" is reported as "a/b".
        auto p = prefix_.strip(c->child_text("Prefix"));
        if (!p) continue;
        while (!p->empty() && p->back() == '/') p->pop_back();
        out.common_prefixes.push_back(std::move(*p));
      }
      if (doc->child_text("IsTruncated") != "true") break;
      std::string next = doc->child_text("NextContinuationToken");
      // An empty token would be left out of the next query and start again at the first page, and
      // a repeated one would fetch the same page forever.
      if (next.empty() || next == token)
        return unexpected(ObjectStoreError::generic(std::string(kS3StoreName),
                                                    "list " + prefix + ": truncated listing without a new continuation token"));
      token = std::move(next);
    }
    // Gives callers byte order by location across all pages, whatever order the endpoint used.
    std::sort(out.objects.begin(), out.objects.end(),
              [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
    std::sort(out.common_prefixes.begin(), out.common_prefixes.end());
    return out;
  }

  S3StoreConfig config_;
  Endpoint endpoint_;
  // True puts the bucket in the host name, false makes it a segment of the path.
  bool virtual_hosted_;
  KeyPrefix prefix_;
  SigV4Signer signer_;
  std::shared_ptr<HttpTransport> transport_;
  SecretScrubber scrubber_;
};

// Sends parts one after another in call order and numbers them by how many have succeeded. It
// takes no lock, so calls on one upload must not overlap.
class S3Multipart final : public MultipartUpload {
 public:
  std::string debug_string(bool) const override { return "S3Multipart { key: \"" + key_ + "\" }"; }
  S3Multipart(std::shared_ptr<S3Store> store, std::string key, std::string upload_id)
      : store_(std::move(store)), key_(std::move(key)), upload_id_(std::move(upload_id)) {}

  StoreResult<void> put_part(Bytes data) override {
    KORVEL_TRY(check_open("put_part"));
    const uint64_t part_size = store_->config().multipart_part_size;
    // A large write with nothing buffered goes out as one part without being copied. With a part
    // size of 8, a write of 20 becomes one part of 20, while two writes of 5 are joined into one
    // part of 10.
    if (buffer_.empty() && data.size() >= part_size) return upload(std::move(data));
    buffer_.append(data.view());
    if (buffer_.size() < part_size) return {};
    Bytes part(std::move(buffer_));
    // A moved-from string has unspecified contents, so it is cleared before it collects the next
    // part.
    buffer_.clear();
    return upload(std::move(part));
  }

  StoreResult<PutResult> complete() override {
    KORVEL_TRY(check_open("complete"));
    // Sends the remainder, which may be short because S3 exempts the last part from its minimum
    // size. An upload that received no data sends one empty part, as a completion has to list at
    // least one.
    if (!buffer_.empty() || parts_.empty()) {
      Bytes part(std::move(buffer_));
      buffer_.clear();
      KORVEL_TRY(upload(std::move(part)));
    }
    std::string body = "<CompleteMultipartUpload>";
    // S3 requires the list in ascending part order, which the index gives: parts_[0] is part 1.
    for (size_t i = 0; i < parts_.size(); ++i)
      body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + xml_escape(parts_[i]) +
              "</ETag></Part>";
    body += "</CompleteMultipartUpload>";
    const Bytes payload(std::move(body));
    const RetryPolicy& retry = store_->config().options.retry;
    for (uint32_t attempt = 0;; ++attempt) {
      auto r = KORVEL_TRY(store_->send("POST", store_->object_path(key_), {{"uploadId", upload_id_}}, {}, payload,
                                       1 << 20, "complete_multipart", key_));
      if (r.status != 200) return unexpected(store_->failure(r, RequestIntent::Write, "complete_multipart", key_));
      auto doc = parse_xml(r.body.view());
      if (doc && doc->name == "Error") {
        // S3 can fail a completion after answering 200.
        const std::string code = doc->child_text("Code");
        // The same upload id and part list are sent again, so a temporary failure needs no part
        // uploaded twice.
        if ((code == "InternalError" || code == "SlowDown") && attempt < retry.max_retries) {
          std::this_thread::sleep_for(retry.jittered(attempt));
          continue;
        }
        return unexpected(map_service_failure(kS3StoreName, "complete_multipart", key_, RequestIntent::Write,
                                              {500, code, doc->child_text("Message")}, store_->scrubber()));
      }
      // Set only on success, so a failed completion leaves the upload open for another complete or
      // for abort.
      finished_ = true;
      PutResult out;
      // The finished object's tag is taken from the answer's body; the tags in parts_ belong to
      // single parts.
      if (doc && doc->child("ETag")) out.e_tag = doc->child_text("ETag");
      if (const std::string* v = r.header("x-amz-version-id")) out.version = *v;
      return out;
    }
  }

  StoreResult<void> abort() override {
    KORVEL_TRY(check_open("abort"));
    auto r = KORVEL_TRY(store_->send("DELETE", store_->object_path(key_), {{"uploadId", upload_id_}}, {}, Bytes(),
                                     1 << 20, "abort_multipart", key_));
    // 404 means the server no longer knows the upload, which is the state abort is after.
    if (r.status != 200 && r.status != 204 && r.status != 404)
      return unexpected(store_->failure(r, RequestIntent::Write, "abort_multipart", key_));
    finished_ = true;
    return {};
  }

 private:
  // Every public operation on the upload calls this first, so after a successful complete or abort
  // each of them returns an error without sending a request.
  StoreResult<void> check_open(std::string_view op) const {
    if (finished_)
      return unexpected(ObjectStoreError::generic(std::string(kS3StoreName),
                                                  std::string(op) + " " + key_ + ": the upload is already finished"));
    return {};
  }

  StoreResult<void> upload(Bytes part) {
    // Checked before sending: with 9999 parts stored the next one is number 10000 and is accepted,
    // and the one after it is refused here.
    if (parts_.size() >= kMaxParts)
      return unexpected(ObjectStoreError::generic(std::string(kS3StoreName),
                                                  "put_part " + key_ + ": more than 10000 parts"));
    const QueryParams q{{"partNumber", std::to_string(parts_.size() + 1)}, {"uploadId", upload_id_}};
    auto r = KORVEL_TRY(store_->send("PUT", store_->object_path(key_), q, {}, std::move(part), 1 << 20, "put_part", key_));
    if (r.status != 200) return unexpected(store_->failure(r, RequestIntent::Write, "put_part", key_));
    const std::string* etag = r.header("etag");
    // The completion has to quote every part's tag, so a part without one could not be listed.
    if (etag == nullptr)
      return unexpected(ObjectStoreError::generic(std::string(kS3StoreName), "put_part " + key_ + ": no ETag in the answer"));
    // Recorded only after success. A failed part leaves the count unchanged, so the next upload
    // reuses its number and S3 replaces whatever that number held.
    parts_.push_back(*etag);
    return {};
  }

  // Keeps the signer and transport alive even if the caller drops its own handle to the store
  // first.
  std::shared_ptr<S3Store> store_;
  std::string key_;
  std::string upload_id_;
  // Bytes accepted but not yet sent; shorter than one part whenever put_part has returned.
  std::string buffer_;
  std::vector<std::string> parts_;  // ETag of part i + 1
  bool finished_ = false;
};

// Defined out of the class because it constructs an S3Multipart, which in turn needs S3Store to be
// complete.
StoreResult<std::unique_ptr<MultipartUpload>> S3Store::put_multipart(const std::string& key) {
  auto r = KORVEL_TRY(send("POST", object_path(key), {{"uploads", ""}}, {}, Bytes(), 1 << 20, "put_multipart", key));
  if (r.status != 200) return unexpected(failure(r, RequestIntent::Write, "put_multipart", key));
  auto doc = parse_xml(r.body.view());
  // Later part, completion and abort requests name the upload by this id, so an answer without it
  // is an error even with status 200.
  std::string upload_id = doc ? doc->child_text("UploadId") : std::string();
  if (upload_id.empty())
    return unexpected(ObjectStoreError::generic(std::string(kS3StoreName),
                                                "put_multipart " + key + ": the answer holds no UploadId"));
  return std::unique_ptr<MultipartUpload>(std::make_unique<S3Multipart>(shared_from_this(), key, std::move(upload_id)));
}

}  // namespace

// Rejects unusable settings with a plain text message before anything is sent; whether the bucket
// exists or the credentials work only shows at the first operation.
Result<ObjectStorePtr, std::string> make_s3_store(const S3StoreConfig& config, std::shared_ptr<HttpTransport> transport) {
  if (config.bucket.empty()) return unexpected(std::string("S3 store needs a bucket name"));
  if (config.region.empty()) return unexpected(std::string("S3 store needs a region"));
  if (config.credentials.access_key_id.empty() || config.credentials.secret_access_key.empty())
    return unexpected(std::string("missing AWS credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"));
  // S3 returns at most 1000 keys per page.
  if (config.options.list_page_size == 0 || config.options.list_page_size > 1000)
    return unexpected(std::string("S3 list page size must be between 1 and 1000"));
  if (config.multipart_part_size == 0) return unexpected(std::string("S3 multipart part size must be positive"));
  Endpoint endpoint;
  bool virtual_hosted = false;
  // Without an endpoint the region's AWS host is used over HTTPS: a bucket "logs" moves into the
  // host name, while "my.logs" stays in the path.
  if (config.endpoint.empty()) {
    endpoint = Endpoint{"https", "s3." + config.region + ".amazonaws.com", ""};
    // Bucket names with dots break the TLS name check of virtual hosts.
    virtual_hosted = config.bucket.find('.') == std::string::npos;
  } else {
    // A custom endpoint keeps virtual_hosted false, so the bucket is always sent in the path and
    // the host needs no name per bucket.
    auto parsed = parse_endpoint(config.endpoint);
    if (!parsed) return unexpected("invalid S3 endpoint '" + config.endpoint + "'");
    endpoint = std::move(*parsed);
  }
  // Checked after both branches on the final scheme; the AWS default is always https and passes.
  if (endpoint.scheme == "http" && !config.allow_http)
    return unexpected("S3 endpoint '" + config.endpoint + "' uses plain HTTP, which allow_http does not permit");
  return ObjectStorePtr(std::make_shared<S3Store>(config, std::move(endpoint), virtual_hosted, std::move(transport)));
}

Result<ObjectStorePtr, std::string> make_s3_store(const S3StoreConfig& config) {
  return make_s3_store(config, make_curl_transport(config.options.timeouts));
}

}  // namespace korvel::cloud
