/*
 * Stores objects as block blobs in one Azure container over signed HTTP requests. The store's
 * operations and the block upload all go through send, which builds the URL, adds the API version
 * header and has the request signed; blob_path gives the path that is both sent and signed.
 * Statuses an operation does not accept go to failure, which reads the service's code and message
 * and maps them by the request's intent. An upload stages blocks under ids it collects and turns
 * them into one blob in complete. make_azure_store checks the settings, picks endpoint and key,
 * and creates the store.
 */
#include "korvel/storage/objstore/cloud/azure_store.h"

#include <algorithm>
#include <random>
#include <thread>

#include "korvel/storage/objstore/cloud/ascii_text.h"
#include "korvel/storage/objstore/cloud/azure_shared_key.h"
#include "korvel/storage/objstore/cloud/cloud_crypto.h"
#include "korvel/storage/objstore/cloud/cloud_object_store.h"
#include "korvel/storage/objstore/cloud/cloud_upload.h"
#include "korvel/storage/objstore/cloud/http_time.h"
#include "korvel/storage/objstore/cloud/url_encoding.h"
#include "korvel/storage/objstore/cloud/xml_reader.h"
#include "korvel/storage/objstore/redact.h"

namespace korvel::cloud {
namespace {

// Committed block lists hold at most 50,000 blocks.
constexpr size_t kMaxBlocks = 50000;
// A pending server-side copy is polled this many times at most.
constexpr uint32_t kMaxCopyPolls = 600;

// Listings give the ETag bare; headers give it quoted. Keep the header form
// so that an e_tag from either source works in If-Match.
std::string quoted_etag(std::string e) {
  // A value that is already quoted passes unchanged, so applying this twice does no harm: 0x8D
  // gains quotes once and then keeps them.
  if (e.size() >= 2 && e.front() == '"' && e.back() == '"') return e;
  return "\"" + e + "\"";
}

// Has to be owned by a shared_ptr, since put_multipart calls shared_from_this; make_azure_store
// creates it with make_shared.
class AzureStore final : public CloudObjectStore, public std::enable_shared_from_this<AzureStore> {
 public:
  // The base class is initialised before config_, so it still reads the prefix and the retry
  // settings from config before that is moved away.
  AzureStore(AzureStoreConfig config, Endpoint endpoint, AzureSharedKeySigner signer,
             std::shared_ptr<HttpTransport> transport, std::string key_for_scrubbing)
      : CloudObjectStore(kAzureStoreName, config.prefix, "the marker did not advance", std::move(transport),
                         config.options.retry),
        config_(std::move(config)),
        endpoint_(std::move(endpoint)),
        signer_(std::move(signer)) {
    scrubber_.add(std::move(key_for_scrubbing));
  }

  StoreResult<ObjectMeta> head(const std::string& key) override {
    // A HEAD answer has no body, so a failure here is told by its status and the x-ms-error-code
    // header alone.
    auto r = KORVEL_TRY(send("HEAD", blob_path(key), {}, {}, Bytes(), 1 << 16, "head", key));
    if (r.status != 200) return unexpected(failure(r, RequestIntent::Read, "head", key));
    ObjectMeta meta = meta_from_headers(r, key, "x-ms-version-id");
    if (meta.e_tag) meta.e_tag = quoted_etag(std::move(*meta.e_tag));
    return meta;
  }

  StoreResult<PutResult> put(const std::string& key, Bytes data, const PutMode& mode) override {
    const PutCondition condition = KORVEL_TRY(put_condition(key, mode, &PutMode::e_tag, "e_tag"));
    HeaderList headers{{"x-ms-blob-type", "BlockBlob"}, {"Content-Type", "application/octet-stream"}};
    // The service checks these conditions as part of the write itself, so no other writer can slip
    // in between check and write. With neither set, an existing blob is overwritten.
    if (condition.create_only) headers.emplace_back("If-None-Match", "*");
    if (condition.match) headers.emplace_back("If-Match", quoted_etag(*condition.match));
    auto r = KORVEL_TRY(send("PUT", blob_path(key), {}, std::move(headers), std::move(data), 1 << 20, "put", key));
    if (r.status != 201 && r.status != 200) return unexpected(failure(r, condition.intent, "put", key));
    return put_result(r);
  }

  StoreResult<std::unique_ptr<MultipartUpload>> put_multipart(const std::string& key) override;

  StoreResult<void> del(const std::string& key) override {
    auto r = KORVEL_TRY(send("DELETE", blob_path(key), {}, {}, Bytes(), 1 << 20, "delete", key));
    // 404 counts as done, so deleting an absent key, or repeating a delete whose answer was lost,
    // succeeds.
    if (r.status == 200 || r.status == 202 || r.status == 204 || r.status == 404) return {};
    return unexpected(failure(r, RequestIntent::Write, "delete", key));
  }

  StoreResult<void> copy(const std::string& from, const std::string& to) override {
    // The service reads the source itself and needs an absolute URL for it, with the path encoded
    // as for a direct read.
    const std::string source = endpoint_.origin() + blob_path(from);
    auto r = KORVEL_TRY(send("PUT", blob_path(to), {}, {{"x-ms-copy-source", source}}, Bytes(), 1 << 20, "copy", from));
    if (r.status != 202 && r.status != 201 && r.status != 200)
      return unexpected(failure(r, RequestIntent::Read, "copy", from));
    const std::string* status = r.header("x-ms-copy-status");
    // A copy inside one account usually finishes at once; a pending one is
    // polled on the destination.
    for (uint32_t poll = 0; status != nullptr && *status == "pending"; ++poll) {
      // Giving up does not cancel the copy, which may still finish on the service afterwards.
      if (poll >= kMaxCopyPolls) return unexpected(request_error(kAzureStoreName, "copy", from, "still pending"));
      // The backoff step grows from 0 to 6 over the first seven polls and then stays at 6; the
      // fixed 10 ms keep the loop from spinning when the jittered part is tiny.
      std::this_thread::sleep_for(retry().jittered(std::min<uint32_t>(poll, 6)) + std::chrono::milliseconds(10));
      r = KORVEL_TRY(send("HEAD", blob_path(to), {}, {}, Bytes(), 1 << 16, "copy", to));
      if (r.status != 200) return unexpected(failure(r, RequestIntent::Read, "copy", to));
      // The old pointer came from the answer that r has just replaced, so the header must be
      // looked up again before the loop condition reads it.
      status = r.header("x-ms-copy-status");
    }
    // A copy that ended as failed or aborted is reported here; an answer without the status header
    // counts as finished.
    if (status != nullptr && *status != "success")
      return unexpected(request_error(kAzureStoreName, "copy", from, "copy ended with status " + *status));
    return {};
  }

  std::string display() const override {
    return "MicrosoftAzure { account: " + signer_.account() + ", container: " + config_.container + " }";
  }

  std::string identity() const override {
    // Contains the endpoint and the key prefix, so two stores with different prefixes in one
    // container differ here, although display shows them alike.
    return "az://" + endpoint_.authority + endpoint_.base_path + "/" + config_.container + "/" + key_prefix().text();
  }

  ObjectStoreError failure(const HttpResponse& r, RequestIntent intent, std::string_view op,
                           const std::string& key) const override {
    ServiceFailure f{r.status, "", ""};
    // The header has priority; the Code element of the body only fills in when the header gave
    // nothing, and a body that is not XML is passed over.
    if (const std::string* code = r.header("x-ms-error-code")) f.code = *code;
    if (!r.body.empty()) {
      if (auto doc = parse_xml(r.body.view())) {
        if (f.code.empty()) f.code = doc->child_text("Code");
        // The first line only: later lines carry request ids and details.
        std::string msg = doc->child_text("Message");
        // Without a newline, find returns npos and substr keeps the whole message.
        f.message = msg.substr(0, msg.find('\n'));
      }
    }
    // Only BlobAlreadyExists reports a lost create race; other conflicts
    // (leases, pending copies) are plain failures.
    if (r.status == 409 && f.code != "BlobAlreadyExists") intent = RequestIntent::Write;
    return map_service_failure(kAzureStoreName, op, key, intent, f, scrubber_);
  }

  // ---- used by the block upload ----

  Result<HttpResponse, ObjectStoreError> send(const std::string& method, const std::string& path, QueryParams query,
                                              HeaderList headers, Bytes body, uint64_t max_response,
                                              std::string_view op, const std::string& key) {
    std::string url = endpoint_.origin() + path;
    // The URL carries the encoded query while the signer below gets the decoded one; both must
    // come from the same parameters or the signature will not match.
    if (!query.empty()) url += "?" + encode_query(query);
    // Added before signing, because its x-ms- name makes it part of the signed text.
    headers.emplace_back("x-ms-version", std::string(kAzureApiVersion));
    return send_signed(
        {method, std::move(url), std::move(headers), std::move(body), max_response},
        [&](HttpRequest& req) -> Result<void, HttpError> {
          // The clock is read when the callback runs, not when send is entered, so signing the
          // same request again gives it a fresh date.
          signer_.sign(req, path, query, unix_now_seconds());
          return {};
        },
        op, key);
  }

  static PutResult put_result(const HttpResponse& r) {
    PutResult out = put_result_from_headers(r, "x-ms-version-id");
    if (out.e_tag) out.e_tag = quoted_etag(std::move(*out.e_tag));
    return out;
  }

  // Callers pass the key without the store's prefix, which is added here. The result is already
  // percent-encoded and must not be encoded again before it is sent or signed.
  std::string blob_path(const std::string& key) const {
    return container_path() + "/" + percent_encode(key_prefix().full_key(key), true);
  }
  std::string container_path() const {
    return endpoint_.base_path + "/" + percent_encode(config_.container, false);
  }

 protected:
  Result<HttpResponse, ObjectStoreError> send_get(const std::string& key, HeaderList headers, uint64_t max_response,
                                                  std::string_view op) override {
    return send("GET", blob_path(key), {}, std::move(headers), Bytes(), max_response, op, key);
  }

  StoreResult<ListPage> list_page(const std::string& prefix, const std::string& list_prefix, bool delimited,
                                  const std::string& token) override {
    const QueryParams q = listing_query(
        {{"restype", "container"}, {"comp", "list"}, {"maxresults", std::to_string(config_.options.list_page_size)}},
        list_prefix, delimited, "marker", token);
    // The request addresses the container rather than a blob, and its answer may take 64 MiB,
    // against 64 KiB for a head.
    auto r = KORVEL_TRY(send("GET", container_path(), q, {}, Bytes(), 64ull << 20, "list", prefix));
    if (r.status != 200) return unexpected(failure(r, RequestIntent::Read, "list", prefix));
    auto doc = parse_xml(r.body.view());
    // Without the root check, a 200 answer holding some other document would read as a page with
    // no objects and no next token, which looks like the end of the listing.
    if (!doc || doc->name != "EnumerationResults")
      return unexpected(request_error(kAzureStoreName, "list", prefix,
                                      "malformed listing: " +
                                          (doc ? "unexpected root <" + doc->name + ">" : doc.error())));
    ListPage page;
    if (const XmlElement* blobs = doc->child("Blobs")) {
      for (const XmlElement* b : blobs->children_named("Blob")) {
        ObjectMeta meta;
        meta.location = b->child_text("Name");
        if (const XmlElement* p = b->child("Properties")) {
          // Text that does not parse leaves the field at its default instead of failing the whole
          // page.
          if (auto v = parse_decimal_u64(p->child_text("Content-Length"))) meta.size = *v;
          if (auto ms = parse_rfc1123_ms(p->child_text("Last-Modified"))) meta.last_modified_ms = *ms;
          // Presence is tested first, because quoting the empty text of a missing Etag would give
          // an e_tag of two bare quotes instead of none.
          if (p->child("Etag")) meta.e_tag = quoted_etag(p->child_text("Etag"));
        }
        if (b->child("VersionId")) meta.version = b->child_text("VersionId");
        page.objects.push_back(std::move(meta));
      }
      for (const XmlElement* p : blobs->children_named("BlobPrefix"))
        page.common_prefixes.push_back(p->child_text("Name"));
    }
    // The last page has an empty NextMarker; next_token then stays unset, which ends the listing.
    if (std::string next = doc->child_text("NextMarker"); !next.empty()) page.next_token = std::move(next);
    return page;
  }

  SecretScrubber scrubber() const override { return scrubber_; }

 private:
  AzureStoreConfig config_;
  Endpoint endpoint_;
  AzureSharedKeySigner signer_;
  SecretScrubber scrubber_;
};

// Stages parts as uncommitted blocks and remembers their ids; readers see nothing of them until
// complete commits the list. The shared_ptr keeps the store alive as long as the upload exists.
class AzureBlockUpload final : public CloudUpload {
 public:
  AzureBlockUpload(std::shared_ptr<AzureStore> store, std::string key)
      : CloudUpload("AzureBlockUpload", kAzureStoreName, std::move(key)), store_(std::move(store)) {
    // Uploads to one blob share its uncommitted blocks; a random tag keeps
    // this upload's block ids apart from any other's.
    std::random_device rd;
    static constexpr char kHex[] = "0123456789abcdef";
    // Sixteen draws of four bits each make a tag of 64 random bits.
    for (int i = 0; i < 16; ++i) tag_.push_back(kHex[rd() & 15]);
  }

  StoreResult<void> put_part(Bytes data) override {
    KORVEL_TRY(check_open("put_part"));
    // Refuses the 50,001st block before any request is sent, rather than letting the final commit
    // fail.
    if (blocks_.size() >= kMaxBlocks)
      return unexpected(request_error(kAzureStoreName, "put_part", key_, "more than 50000 blocks"));
    // Block ids of one blob must all have the same length.
    std::string raw = tag_ + "-";
    // The number of blocks staged so far is the index, padded to ten digits: after 12 blocks it is
    // 0000000012. Tag, dash and index make 27 bytes, which base64 turns into 36 characters. Since
    // the index is that count, parts must be sent one at a time and in blob order.
    const std::string n = std::to_string(blocks_.size());
    raw += std::string(10 - n.size(), '0') + n;
    std::string id = base64_encode(raw);
    auto r = KORVEL_TRY(store_->send("PUT", store_->blob_path(key_), {{"comp", "block"}, {"blockid", id}}, {},
                                     std::move(data), 1 << 20, "put_part", key_));
    if (r.status != 201 && r.status != 200) return unexpected(store_->failure(r, RequestIntent::Write, "put_part", key_));
    // Recorded only once the service has accepted the block, so a failed part leaves the list as
    // it was, and calling again reuses the same id, replacing anything staged under it.
    blocks_.push_back(std::move(id));
    return {};
  }

  StoreResult<PutResult> complete() override {
    KORVEL_TRY(check_open("complete"));
    std::string body = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
    // The order of this list is the order of the bytes in the blob. Base64 ids hold no character
    // that XML would need escaped. With no parts the list is empty, and committing it creates an
    // empty blob.
    for (const auto& id : blocks_) body += "<Latest>" + id + "</Latest>";
    body += "</BlockList>";
    auto r = KORVEL_TRY(store_->send("PUT", store_->blob_path(key_), {{"comp", "blocklist"}},
                                     {{"Content-Type", "application/xml"}}, Bytes(std::move(body)), 1 << 20,
                                     "complete_multipart", key_));
    if (r.status != 201 && r.status != 200)
      return unexpected(store_->failure(r, RequestIntent::Write, "complete_multipart", key_));
    // Reached only when the commit was accepted; a failed one returns above with the ids still in
    // blocks_.
    finish();
    return AzureStore::put_result(r);
  }

  StoreResult<void> abort() override {
    KORVEL_TRY(check_open("abort"));
    // Uncommitted blocks are never visible and the service discards them;
    // deleting the blob would remove an object this upload never wrote.
    finish();
    return {};
  }

 private:
  std::shared_ptr<AzureStore> store_;
  std::string tag_;
  std::vector<std::string> blocks_;
};

// Blocks staged by a killed writer stay uncommitted: the service deletes
// uncommitted blocks 7 days after they were staged, and they form no blob
// meanwhile. The store keeps the default list_pending_uploads (none).
StoreResult<std::unique_ptr<MultipartUpload>> AzureStore::put_multipart(const std::string& key) {
  // Sends no request; the first one goes out with the first part.
  return std::unique_ptr<MultipartUpload>(std::make_unique<AzureBlockUpload>(shared_from_this(), key));
}

}  // namespace

Result<ObjectStorePtr, std::string> make_azure_store(const AzureStoreConfig& config,
                                                     std::shared_ptr<HttpTransport> transport) {
  std::string account = config.account;
  // Only emulator mode has a default account; otherwise an empty one is an error.
  if (account.empty() && config.use_emulator) account = std::string(kAzuriteAccount);
  if (account.empty()) return unexpected(std::string("Azure store needs a storage account"));
  if (config.container.empty()) return unexpected(std::string("Azure store needs a container"));
  if (config.options.list_page_size == 0 || config.options.list_page_size > 5000)
    return unexpected(std::string("Azure list page size must be between 1 and 5000"));
  Endpoint endpoint;
  // An explicit endpoint wins even in emulator mode and is then used as given, without the account
  // being added to its path.
  if (!config.endpoint.empty()) {
    auto parsed = parse_endpoint(config.endpoint);
    if (!parsed) return unexpected("invalid Azure endpoint '" + redact::uri(config.endpoint) + "'");
    endpoint = std::move(*parsed);
  } else if (config.use_emulator) {
    auto parsed = parse_endpoint(config.emulator_url, true);
    if (!parsed) return unexpected("invalid Azure emulator URL '" + redact::uri(config.emulator_url) + "'");
    endpoint = std::move(*parsed);
    // The emulator takes the account as the first path segment instead of in the host name: for
    // acct, an empty base path becomes /acct.
    endpoint.base_path += "/" + account;
  } else {
    endpoint = Endpoint{"https", account + ".blob.core.windows.net", ""};
  }
  // Emulator mode permits plain HTTP without allow_http, for an explicit endpoint too.
  if (endpoint.scheme == "http" && !config.allow_http && !config.use_emulator)
    return unexpected("Azure endpoint '" + redact::uri(endpoint.origin()) + "' uses plain HTTP, which allow_http does not permit");
  // A configured access_key has priority; emulator_key is considered only in emulator mode, so it
  // cannot be used by accident against a real account.
  const std::string key = !config.access_key.empty() ? config.access_key
                          : config.use_emulator       ? config.emulator_key
                                                      : std::string();
  if (key.empty()) return unexpected(std::string("missing Azure credentials: set AZURE_STORAGE_ACCOUNT_KEY"));
  auto signer = AzureSharedKeySigner::create(account, key);
  if (!signer) return unexpected(std::move(signer).error());
  AzureStoreConfig resolved = config;
  resolved.account = account;
  // The signer holds the key; the stored settings keep no copy.
  resolved.access_key.clear();
  resolved.emulator_key.clear();
  // The key is passed on its own because resolved no longer has it; the constructor hands it to
  // the scrubber used for service error texts.
  return ObjectStorePtr(
      std::make_shared<AzureStore>(std::move(resolved), std::move(endpoint), std::move(*signer), std::move(transport), key));
}

Result<ObjectStorePtr, std::string> make_azure_store(const AzureStoreConfig& config) {
  // Uses a curl transport with the configured timeouts; the other overload lets the caller supply
  // the transport.
  return make_azure_store(config, make_curl_transport(config.options.timeouts));
}

}  // namespace korvel::cloud
