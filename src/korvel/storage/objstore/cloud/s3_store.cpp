/*
 * Implements the object store operations on the S3 REST API, with XML answers and signed requests.
 * Each operation builds a path and query, passes them to S3Store::send, which hashes the body,
 * forms the URL and signs, and then turns the response into a result or, through failure, an
 * error. send_verified wraps send for calls that can fail after a 200. S3Multipart buffers data
 * into numbered parts and sends them through the store it shares ownership of. make_s3_store
 * checks the settings and picks the addressing style before it builds a store.
 */
#include "korvel/storage/objstore/cloud/s3_store.h"

#include <thread>

#include "korvel/storage/objstore/cloud/ascii_text.h"
#include "korvel/storage/objstore/cloud/cloud_crypto.h"
#include "korvel/storage/objstore/cloud/cloud_object_store.h"
#include "korvel/storage/objstore/cloud/cloud_upload.h"
#include "korvel/storage/objstore/cloud/http_time.h"
#include "korvel/storage/objstore/cloud/sigv4_signer.h"
#include "korvel/storage/objstore/cloud/url_encoding.h"
#include "korvel/storage/objstore/cloud/xml_reader.h"
#include "korvel/storage/objstore/redact.h"

namespace korvel::cloud {
namespace {

// The payload hash sent for an empty body, which spares hashing nothing on every GET, HEAD and
// DELETE.
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// S3 numbers parts 1..10000.
constexpr uint32_t kMaxParts = 10000;

// Must be owned by a shared_ptr, because put_multipart calls shared_from_this; make_s3_store
// creates it that way.
class S3Store final : public CloudObjectStore, public std::enable_shared_from_this<S3Store> {
 public:
  // The base class is initialized first, so it reads config.prefix and config.options before
  // config is moved from. The signer takes its values from config_, which therefore has to stay
  // declared ahead of signer_.
  S3Store(S3StoreConfig config, Endpoint endpoint, bool virtual_hosted, std::shared_ptr<HttpTransport> transport)
      : CloudObjectStore(kS3StoreName, config.prefix, "truncated listing without a new continuation token",
                         std::move(transport), config.options.retry),
        config_(std::move(config)),
        endpoint_(std::move(endpoint)),
        virtual_hosted_(virtual_hosted),
        signer_(config_.credentials, config_.region, "s3") {
    // The scrubber must learn the secrets before the credentials are reset below. It is passed on
    // with error mapping so that service text can be cleaned of them.
    scrubber_.add(config_.credentials.access_key_id);
    scrubber_.add(config_.credentials.secret_access_key);
    scrubber_.add(config_.credentials.session_token);
    // The signer holds the credentials; the stored settings keep no copy.
    config_.credentials = AwsCredentials{};
  }

  StoreResult<ObjectMeta> head(const std::string& key) override {
    // A HEAD answer carries no body, so a failure here is mapped from the status alone, without an
    // S3 error code.
    auto r = KORVEL_TRY(send("HEAD", object_path(key), {}, {}, Bytes(), 1 << 16, "head", key));
    if (r.status != 200) return unexpected(failure(r, RequestIntent::Read, "head", key));
    return meta_from_headers(r, key, "x-amz-version-id");
  }

  // Turns the mode into at most a few conditional headers and lets S3 decide the race. The
  // condition's intent goes to failure with the status, so a refused precondition can be told
  // apart from a plain write error.
  StoreResult<PutResult> put(const std::string& key, Bytes data, const PutMode& mode) override {
    const PutCondition condition = KORVEL_TRY(put_condition(key, mode, &PutMode::e_tag, "e_tag"));
    HeaderList headers;
    if (condition.create_only) headers.emplace_back("If-None-Match", "*");
    if (condition.match) headers.emplace_back("If-Match", *condition.match);
    for (uint32_t attempt = 0;; ++attempt) {
      // headers and data are passed as copies because a conflict sends the same request again.
      auto r = KORVEL_TRY(send("PUT", object_path(key), {}, headers, data, 1 << 20, "put", key));
      if (r.status == 200) return put_result_from_headers(r, "x-amz-version-id");
      // S3 answers 409 ConditionalRequestConflict while a competing
      // conditional write is in flight; a retry learns who won.
      if (r.status == 409 && condition.intent != RequestIntent::Write && attempt < retry().max_retries &&
          service_code(r) == "ConditionalRequestConflict") {
        std::this_thread::sleep_for(retry().jittered(attempt));
        continue;
      }
      return unexpected(failure(r, condition.intent, "put", key));
    }
  }

  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string& key) override;

  StoreResult<void> del(const std::string& key) override {
    auto r = KORVEL_TRY(send("DELETE", object_path(key), {}, {}, Bytes(), 1 << 20, "delete", key));
    // A missing object counts as deleted, which makes repeating a delete harmless.
    if (r.status == 200 || r.status == 204 || r.status == 404) return {};
    return unexpected(failure(r, RequestIntent::Write, "delete", key));
  }

  // The copy runs inside S3: the request names the source in a header, has no body and goes to the
  // target's path. Failures are reported against the source key with Read intent.
  StoreResult<void> copy(const std::string& from, const std::string& to) override {
    const std::string source = "/" + config_.bucket + "/" + percent_encode(key_prefix().full_key(from), true);
    KORVEL_TRY(send_verified("PUT", object_path(to), {}, {{"x-amz-copy-source", source}}, Bytes(), RequestIntent::Read,
                             "copy", from));
    return {};
  }

  // ListMultipartUploads, page by page (key and upload-id markers).
  StoreResult<std::vector<PendingUpload>> list_pending_uploads(const std::string& prefix) override {
    // Unlike the caller's prefix, this one includes the store prefix; the original is kept for
    // error messages.
    const std::string list_prefix = key_prefix().list_prefix(prefix);
    std::vector<PendingUpload> out;
    std::string key_marker;
    std::string id_marker;
    for (;;) {
      QueryParams q{{"uploads", ""}, {"max-uploads", std::to_string(config_.options.list_page_size)}};
      if (!list_prefix.empty()) q.emplace_back("prefix", list_prefix);
      if (!key_marker.empty()) q.emplace_back("key-marker", key_marker);
      if (!id_marker.empty()) q.emplace_back("upload-id-marker", id_marker);
      auto r = KORVEL_TRY(send("GET", bucket_path(), q, {}, Bytes(), 64ull << 20, "list_uploads", prefix));
      if (r.status != 200) return unexpected(failure(r, RequestIntent::Read, "list_uploads", prefix));
      auto doc = parse_xml(r.body.view());
      if (!doc || doc->name != "ListMultipartUploadsResult")
        return unexpected(request_error(kS3StoreName, "list_uploads", prefix,
                                        "malformed listing: " +
                                            (doc ? "unexpected root <" + doc->name + ">" : doc.error())));
      for (const XmlElement* u : doc->children_named("Upload")) {
        auto key = key_prefix().strip(u->child_text("Key"));
        std::string id = u->child_text("UploadId");
        // Keys outside the store prefix and entries without an id are passed over, since
        // abort_pending_upload needs both values.
        if (!key || id.empty()) continue;
        // started_ms stays 0 when the Initiated time cannot be parsed.
        PendingUpload p{std::move(*key), std::move(id), 0};
        if (auto ms = parse_iso8601_ms(u->child_text("Initiated"))) p.started_ms = *ms;
        out.push_back(std::move(p));
      }
      if (doc->child_text("IsTruncated") != "true") break;
      std::string next_key = doc->child_text("NextKeyMarker");
      std::string next_id = doc->child_text("NextUploadIdMarker");
      // One key can have several uploads, so a page may end with the same key and a new id. Only a
      // pair that is empty or wholly unchanged means no progress, and continuing with it would
      // request the same page forever.
      if ((next_key.empty() && next_id.empty()) || (next_key == key_marker && next_id == id_marker))
        return unexpected(
            request_error(kS3StoreName, "list_uploads", prefix, "truncated listing of uploads without new markers"));
      key_marker = std::move(next_key);
      id_marker = std::move(next_id);
    }
    return out;
  }

  StoreResult<void> abort_pending_upload(const PendingUpload& upload) override {
    auto r = KORVEL_TRY(send("DELETE", object_path(upload.key), {{"uploadId", upload.upload_id}}, {}, Bytes(), 1 << 20,
                             "abort_multipart", upload.key));
    // 404: the upload was completed or aborted meanwhile.
    if (r.status == 200 || r.status == 204 || r.status == 404) return {};
    return unexpected(failure(r, RequestIntent::Write, "abort_multipart", upload.key));
  }

  std::string display() const override { return "AmazonS3(" + config_.bucket + ")"; }

  // Built from the endpoint, bucket and key prefix, always in path style, so the addressing style
  // does not alter it. Region and credentials are not part of it.
  std::string identity() const override {
    return "s3://" + endpoint_.authority + endpoint_.base_path + "/" + config_.bucket + "/" + key_prefix().text();
  }

  ObjectStoreError failure(const HttpResponse& r, RequestIntent intent, std::string_view op,
                           const std::string& key) const override {
    // Code and message stay empty when the body is missing or is not XML, leaving the status to
    // decide the error.
    ServiceFailure f{r.status, "", ""};
    if (!r.body.empty()) {
      if (auto doc = parse_xml(r.body.view())) {
        f.code = doc->child_text("Code");
        f.message = doc->child_text("Message");
      }
    }
    return map_service_failure(kS3StoreName, op, key, intent, f, scrubber_);
  }

  // ---- used by the multipart upload ----

  Result<HttpResponse, ObjectStoreError> send(const std::string& method, const std::string& path, QueryParams query,
                                              HeaderList headers, Bytes body, uint64_t max_response,
                                              std::string_view op, const std::string& key) {
    // The hash has to be taken before body is moved into the request below.
    const std::string payload_hash = body.empty() ? std::string(kEmptySha256) : hex_lower(sha256(body.view()));
    // Must agree with object_path and bucket_path: the bucket is in the host or in the path, not
    // both. For bucket "logs" and key "a/b" without prefixes, virtual hosting gives host
    // "logs.<authority>" and path "/a/b"; path style gives "<authority>" and "/logs/a/b".
    std::string host = virtual_hosted_ ? config_.bucket + "." + endpoint_.authority : endpoint_.authority;
    std::string url = endpoint_.scheme + "://" + host + path;
    if (!query.empty()) url += "?" + encode_query(query);
    // Added before signing, so the signer sees the Host header along with the others.
    headers.emplace_back("Host", std::move(host));
    return send_signed(
        {method, std::move(url), std::move(headers), std::move(body), max_response},
        [&](HttpRequest& req) -> Result<void, HttpError> {
          // path and query are handed over separately and must be the ones the URL was built from,
          // or the signature would not match the request. The clock is read inside the callback,
          // so each signing carries the current time.
          signer_.sign(req, path, query, payload_hash, unix_now_seconds());
          return {};
        },
        op, key);
  }

  // Copies and multipart completions can fail after S3 answered 200, with
  // an <Error> body; such a failure is tried again while it may pass. The
  // ETag of a body without error and the version header make the result.
  StoreResult<PutResult> send_verified(const std::string& method, const std::string& path, QueryParams query,
                                       HeaderList headers, Bytes body, RequestIntent intent, std::string_view op,
                                       const std::string& key) {
    for (uint32_t attempt = 0;; ++attempt) {
      // query, headers and body are copied into each attempt, as a later one may need them again.
      auto r = KORVEL_TRY(send(method, path, query, headers, body, 1 << 20, op, key));
      if (r.status != 200) return unexpected(failure(r, intent, op, key));
      auto doc = parse_xml(r.body.view());
      if (!doc || doc->name != "Error") {
        PutResult out;
        // e_tag stays unset when the body has no ETag element.
        if (doc && doc->child("ETag")) out.e_tag = doc->child_text("ETag");
        if (const std::string* v = r.header("x-amz-version-id")) out.version = *v;
        return out;
      }
      const std::string code = doc->child_text("Code");
      // These two codes report passing trouble in the service. With max_retries = 5 this loop
      // makes at most six calls to send; any other code ends it at once.
      if ((code == "InternalError" || code == "SlowDown") && attempt < retry().max_retries) {
        std::this_thread::sleep_for(retry().jittered(attempt));
        continue;
      }
      // The HTTP status was 200, so 500 stands in for it and the error is mapped as a server
      // failure with the code from the body.
      return unexpected(map_service_failure(kS3StoreName, op, key, RequestIntent::Write,
                                            {500, code, doc->child_text("Message")}, scrubber_));
    }
  }

  std::string object_path(const std::string& key) const {
    std::string path = endpoint_.base_path;
    if (!virtual_hosted_) path += "/" + percent_encode(config_.bucket, false);
    return path + "/" + percent_encode(key_prefix().full_key(key), true);
  }

  std::string bucket_path() const {
    std::string path = endpoint_.base_path;
    if (!virtual_hosted_) path += "/" + percent_encode(config_.bucket, false);
    // A virtual-hosted bucket without a base path leaves nothing here, but an HTTP request path
    // needs at least "/".
    return path.empty() ? "/" : path;
  }

  const S3StoreConfig& config() const { return config_; }

 protected:
  Result<HttpResponse, ObjectStoreError> send_get(const std::string& key, HeaderList headers, uint64_t max_response,
                                                  std::string_view op) override {
    return send("GET", object_path(key), {}, std::move(headers), Bytes(), max_response, op, key);
  }

  // Fetches one page of a ListObjectsV2 listing. Keys and common prefixes are returned as S3 lists
  // them, still with the store prefix.
  StoreResult<ListPage> list_page(const std::string& prefix, const std::string& list_prefix, bool delimited,
                                  const std::string& token) override {
    const QueryParams q =
        listing_query({{"list-type", "2"}, {"max-keys", std::to_string(config_.options.list_page_size)}}, list_prefix,
                      delimited, "continuation-token", token);
    auto r = KORVEL_TRY(send("GET", bucket_path(), q, {}, Bytes(), 64ull << 20, "list", prefix));
    if (r.status != 200) return unexpected(failure(r, RequestIntent::Read, "list", prefix));
    auto doc = parse_xml(r.body.view());
    if (!doc || doc->name != "ListBucketResult")
      return unexpected(request_error(kS3StoreName, "list", prefix,
                                      "malformed listing: " +
                                          (doc ? "unexpected root <" + doc->name + ">" : doc.error())));
    ListPage page;
    for (const XmlElement* c : doc->children_named("Contents")) {
      ObjectMeta meta;
      meta.location = c->child_text("Key");
      // A size or time that does not parse leaves the field at its default instead of failing the
      // page.
      if (auto v = parse_decimal_u64(c->child_text("Size"))) meta.size = *v;
      if (auto ms = parse_iso8601_ms(c->child_text("LastModified"))) meta.last_modified_ms = *ms;
      if (const XmlElement* e = c->child("ETag")) meta.e_tag = e->text;
      page.objects.push_back(std::move(meta));
    }
    for (const XmlElement* c : doc->children_named("CommonPrefixes"))
      page.common_prefixes.push_back(c->child_text("Prefix"));
    // The token is taken only from a truncated page, so the last page leaves next_token unset.
    if (doc->child_text("IsTruncated") == "true") page.next_token = doc->child_text("NextContinuationToken");
    return page;
  }

  SecretScrubber scrubber() const override { return scrubber_; }

 private:
  // Gives an empty string when the body is not XML, which then matches no known code.
  static std::string service_code(const HttpResponse& r) {
    auto doc = parse_xml(r.body.view());
    return doc ? doc->child_text("Code") : std::string();
  }

  // Members are initialized in this order, and signer_ reads config_.
  S3StoreConfig config_;
  Endpoint endpoint_;
  bool virtual_hosted_;
  SigV4Signer signer_;
  SecretScrubber scrubber_;
};

// Collects written data into parts of at least the configured size, uploads them one after another
// and remembers their ETags for the final request.
class S3Multipart final : public CloudUpload {
 public:
  S3Multipart(std::shared_ptr<S3Store> store, std::string key, std::string upload_id)
      : CloudUpload("S3Multipart", kS3StoreName, std::move(key)),
        store_(std::move(store)),
        upload_id_(std::move(upload_id)) {}

  StoreResult<void> put_part(Bytes data) override {
    KORVEL_TRY(check_open("put_part"));
    const uint64_t part_size = store_->config().multipart_part_size;
    // A large piece skips the buffer only when nothing is waiting in it; otherwise it would
    // overtake earlier bytes.
    if (buffer_.empty() && data.size() >= part_size) return upload(std::move(data));
    buffer_.append(data.view());
    if (buffer_.size() < part_size) return {};
    // The whole buffer goes out as one part, so parts may exceed the part size: with size 8,
    // pieces of 3, 4 and 5 bytes make one part of 12.
    Bytes part(std::move(buffer_));
    // A moved-from string has unspecified contents, so it is cleared before the next append.
    buffer_.clear();
    return upload(std::move(part));
  }

  StoreResult<PutResult> complete() override {
    KORVEL_TRY(check_open("complete"));
    // The remainder may be smaller than the part size, as S3 allows for the last part. With no
    // data at all, one empty part is sent, because S3 does not complete an upload without parts.
    if (!buffer_.empty() || parts_.empty()) {
      Bytes part(std::move(buffer_));
      buffer_.clear();
      KORVEL_TRY(upload(std::move(part)));
    }
    std::string body = "<CompleteMultipartUpload>";
    for (size_t i = 0; i < parts_.size(); ++i)
      body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + xml_escape(parts_[i]) +
              "</ETag></Part>";
    body += "</CompleteMultipartUpload>";
    PutResult out = KORVEL_TRY(store_->send_verified("POST", store_->object_path(key_), {{"uploadId", upload_id_}}, {},
                                                     Bytes(std::move(body)), RequestIntent::Write,
                                                     "complete_multipart", key_));
    // Reached only after S3 has confirmed the object; a failed completion returns earlier.
    finish();
    return out;
  }

  StoreResult<void> abort() override {
    KORVEL_TRY(check_open("abort"));
    auto r = KORVEL_TRY(store_->send("DELETE", store_->object_path(key_), {{"uploadId", upload_id_}}, {}, Bytes(),
                                     1 << 20, "abort_multipart", key_));
    // 404 means the upload no longer exists, which is the state abort wants.
    if (r.status != 200 && r.status != 204 && r.status != 404)
      return unexpected(store_->failure(r, RequestIntent::Write, "abort_multipart", key_));
    finish();
    return {};
  }

 private:
  // Sends one part under the next number. The number is used up only when the ETag is stored, so
  // parts_ holds an entry for each part S3 accepted and no gaps.
  StoreResult<void> upload(Bytes part) {
    if (parts_.size() >= kMaxParts)
      return unexpected(request_error(kS3StoreName, "put_part", key_, "more than 10000 parts"));
    const QueryParams q{{"partNumber", std::to_string(parts_.size() + 1)}, {"uploadId", upload_id_}};
    auto r = KORVEL_TRY(store_->send("PUT", store_->object_path(key_), q, {}, std::move(part), 1 << 20, "put_part", key_));
    if (r.status != 200) return unexpected(store_->failure(r, RequestIntent::Write, "put_part", key_));
    const std::string* etag = r.header("etag");
    // Without the ETag the part could not be named in the completion request.
    if (etag == nullptr) return unexpected(request_error(kS3StoreName, "put_part", key_, "no ETag in the answer"));
    parts_.push_back(*etag);
    return {};
  }

  // Shared ownership keeps the store alive for as long as the upload exists.
  std::shared_ptr<S3Store> store_;
  std::string upload_id_;
  std::string buffer_;
  std::vector<std::string> parts_;  // ETag of part i + 1
};

// Starts the upload at S3 and wraps the returned id. It is defined out of class because it needs
// the complete S3Multipart type.
StoreResult<std::unique_ptr<MultipartUpload>> S3Store::put_multipart(const std::string& key) {
  auto r = KORVEL_TRY(send("POST", object_path(key), {{"uploads", ""}}, {}, Bytes(), 1 << 20, "put_multipart", key));
  if (r.status != 200) return unexpected(failure(r, RequestIntent::Write, "put_multipart", key));
  auto doc = parse_xml(r.body.view());
  std::string upload_id = doc ? doc->child_text("UploadId") : std::string();
  if (upload_id.empty())
    return unexpected(request_error(kS3StoreName, "put_multipart", key, "the answer holds no UploadId"));
  return std::unique_ptr<MultipartUpload>(std::make_unique<S3Multipart>(shared_from_this(), key, std::move(upload_id)));
}

}  // namespace

// Settings are checked up front, so a bad one is reported here as text and not by the first
// request.
Result<ObjectStorePtr, std::string> make_s3_store(const S3StoreConfig& config, std::shared_ptr<HttpTransport> transport) {
  if (config.bucket.empty()) return unexpected(std::string("S3 store needs a bucket name"));
  if (config.region.empty()) return unexpected(std::string("S3 store needs a region"));
  if (config.credentials.access_key_id.empty() || config.credentials.secret_access_key.empty())
    return unexpected(std::string("missing AWS credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"));
  // S3 returns at most 1000 entries per listing page.
  if (config.options.list_page_size == 0 || config.options.list_page_size > 1000)
    return unexpected(std::string("S3 list page size must be between 1 and 1000"));
  if (config.multipart_part_size == 0) return unexpected(std::string("S3 multipart part size must be positive"));
  Endpoint endpoint;
  // Stays false for a configured endpoint, which is therefore addressed in path style.
  bool virtual_hosted = false;
  if (config.endpoint.empty()) {
    endpoint = Endpoint{"https", "s3." + config.region + ".amazonaws.com", ""};
    // Bucket names with dots break the TLS name check of virtual hosts.
    virtual_hosted = config.bucket.find('.') == std::string::npos;
  } else {
    auto parsed = parse_endpoint(config.endpoint);
    if (!parsed) return unexpected("invalid S3 endpoint '" + redact::uri(config.endpoint) + "'");
    endpoint = std::move(*parsed);
  }
  // The default endpoint is https, so this concerns configured ones only.
  if (endpoint.scheme == "http" && !config.allow_http)
    return unexpected("S3 endpoint '" + redact::uri(config.endpoint) + "' uses plain HTTP, which allow_http does not permit");
  return ObjectStorePtr(std::make_shared<S3Store>(config, std::move(endpoint), virtual_hosted, std::move(transport)));
}

Result<ObjectStorePtr, std::string> make_s3_store(const S3StoreConfig& config) {
  return make_s3_store(config, make_curl_transport(config.options.timeouts));
}

}  // namespace korvel::cloud
