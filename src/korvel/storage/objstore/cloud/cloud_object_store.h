// CloudObjectStore: what the S3, GCS and Azure stores do alike on top of
// their own requests: whole and ranged reads with the clamping at the
// object's end, multi-range reads, the paged listing under the key prefix,
// the preconditions of the put modes, and sending with retries. A service
// supplies its object GET, one page of a listing and the wording of a
// failed answer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvel/storage/objstore/cloud/http_client.h"
#include "korvel/storage/objstore/cloud/key_prefix.h"
#include "korvel/storage/objstore/cloud/retry_policy.h"
#include "korvel/storage/objstore/cloud/service_error.h"
#include "korvel/storage/objstore/cloud/url_encoding.h"
#include "korvel/storage/objstore/object_store.h"

namespace korvel::cloud {

class CloudObjectStore : public ObjectStore {
 public:
  StoreResult<Bytes> get(const std::string& key) final;
  StoreResult<Bytes> get_range(const std::string& key, ByteRange range) final;
  StoreResult<std::vector<Bytes>> get_ranges(const std::string& key, const std::vector<ByteRange>& ranges) final;
  StoreResult<std::vector<ObjectMeta>> list(const std::string& prefix) final;
  StoreResult<ListResult> list_with_delimiter(const std::string& prefix) final;

  // The error of an unsuccessful answer to request `op` on `key`.
  virtual ObjectStoreError failure(const HttpResponse& r, RequestIntent intent, std::string_view op,
                                   const std::string& key) const = 0;

 protected:
  // One page of a listing, with the names as listed (under the store's
  // prefix).
  struct ListPage {
    std::vector<ObjectMeta> objects;
    std::vector<std::string> common_prefixes;
    std::optional<std::string> next_token;  // none on the last page
  };

  // What a put mode asks of the service.
  struct PutCondition {
    RequestIntent intent = RequestIntent::Write;
    bool create_only = false;
    std::optional<std::string> match;  // the e_tag or version an update needs
  };

  // `stalled_listing` words a next-page token that is empty or repeats the
  // last one.
  CloudObjectStore(std::string_view name, std::string_view prefix, std::string_view stalled_listing,
                   std::shared_ptr<HttpTransport> transport, RetryPolicy retry);

  // A GET of the object's bytes with `headers` added (a ranged read's
  // Range).
  virtual Result<HttpResponse, ObjectStoreError> send_get(const std::string& key, HeaderList headers,
                                                          uint64_t max_response, std::string_view op) = 0;
  // The page after `token` ("" for the first) of the listing of
  // `list_prefix`, the store's form of the caller's `prefix`.
  virtual StoreResult<ListPage> list_page(const std::string& prefix, const std::string& list_prefix, bool delimited,
                                          const std::string& token) = 0;

  // `params`, then the listing's prefix, delimiter and page token (under
  // the service's name `token_param`), as every service takes them.
  static QueryParams listing_query(QueryParams params, const std::string& list_prefix, bool delimited,
                                   std::string_view token_param, const std::string& token);

  // The intent and precondition of `mode`. An update lacking the member
  // `token` the service matches on is refused: "put {key}: a conditional
  // update needs the object's {token_name}".
  StoreResult<PutCondition> put_condition(const std::string& key, const PutMode& mode,
                                          std::optional<std::string> PutMode::*token,
                                          std::string_view token_name) const;

  // Object metadata and put results from the answer's headers: size,
  // Last-Modified, ETag, and the version in `version_header`.
  static ObjectMeta meta_from_headers(const HttpResponse& r, std::string location, std::string_view version_header);
  static PutResult put_result_from_headers(const HttpResponse& r, std::string_view version_header);

  // The secrets to keep out of error texts, as they stand now.
  virtual SecretScrubber scrubber() const = 0;

  // Sends `request` with the retry policy; every attempt starts from a copy
  // of it that `sign` completes (signatures carry the time, tokens expire).
  Result<HttpResponse, ObjectStoreError> send_signed(const HttpRequest& request,
                                                     const std::function<Result<void, HttpError>(HttpRequest&)>& sign,
                                                     std::string_view op, const std::string& key) const;

  const KeyPrefix& key_prefix() const { return prefix_; }
  const RetryPolicy& retry() const { return retry_; }

 private:
  StoreResult<ListResult> list_pages(const std::string& prefix, bool delimited);

  std::string_view name_;
  KeyPrefix prefix_;
  std::string_view stalled_listing_;
  std::shared_ptr<HttpTransport> transport_;
  RetryPolicy retry_;
};

}  // namespace korvel::cloud
