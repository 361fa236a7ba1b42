/*
 * Implements the service-independent half of a cloud store: it decides which requests a read or
 * listing needs and hands them to the virtual send_get and list_page. Reads check the status and
 * turn a bad one into an error through failure(). Listings follow page tokens until a page carries
 * none, then strip the store's prefix and sort. Requests that need signing go through send_signed,
 * which signs each attempt afresh.
 */
#include "korvel/storage/objstore/cloud/cloud_object_store.h"

#include <algorithm>

#include "korvel/storage/objstore/cloud/ascii_text.h"
#include "korvel/storage/objstore/cloud/http_time.h"
#include "korvel/storage/objstore/cloud/range_reads.h"

namespace korvel::cloud {

// name_ and stalled_listing_ are views, not copies, so the texts passed in must outlive the store;
// string literals do.
CloudObjectStore::CloudObjectStore(std::string_view name, std::string_view prefix, std::string_view stalled_listing,
                                   std::shared_ptr<HttpTransport> transport, RetryPolicy retry)
    : name_(name),
      prefix_(prefix),
      stalled_listing_(stalled_listing),
      transport_(std::move(transport)),
      retry_(retry) {}

StoreResult<Bytes> CloudObjectStore::get(const std::string& key) {
  // UINT64_MAX leaves the size of the answer unbounded, since the object's length is not known
  // beforehand.
  auto r = KORVEL_TRY(send_get(key, {}, UINT64_MAX, "get"));
  if (r.status != 200) return unexpected(failure(r, RequestIntent::Read, "get", key));
  return std::move(r.body);
}

// A reversed range is refused before a request is sent. Where the answer alone does not settle the
// result, a head() supplies the object's size and range_past_end decides from it.
StoreResult<Bytes> CloudObjectStore::get_range(const std::string& key, ByteRange range) {
  if (range.end < range.start)
    return unexpected(reversed_range(name_, "get_range", key, range));
  // HTTP byte ranges name their last byte inclusively, so an empty range such as 5..5 cannot be
  // written as a Range header. The head() still makes a missing object an error.
  if (range.end == range.start) {
    const ObjectMeta meta = KORVEL_TRY(head(key));
    return range_past_end(name_, key, range, meta.size);
  }
  // The bound leaves room for an error document when the range is tiny.
  auto r = KORVEL_TRY(send_get(key, {{"Range", range_header(range)}},
                               std::max<uint64_t>(range.end - range.start, 1 << 16), "get_range"));
  // Besides 206, a 200 is let through because a server may ignore Range and send the whole object,
  // and a 416 because it means the range starts past the end. range_from_response sorts these out.
  if (r.status != 200 && r.status != 206 && r.status != 416)
    return unexpected(failure(r, RequestIntent::Read, "get_range", key));
  auto got = KORVEL_TRY(range_from_response(name_, key, range, r));
  if (got) return std::move(*got);
  const ObjectMeta meta = KORVEL_TRY(head(key));
  return range_past_end(name_, key, range, meta.size);
}

StoreResult<std::vector<Bytes>> CloudObjectStore::get_ranges(const std::string& key,
                                                             const std::vector<ByteRange>& ranges) {
  return get_ranges_coalesced(*this, name_, key, ranges);
}

StoreResult<std::vector<ObjectMeta>> CloudObjectStore::list(const std::string& prefix) {
  ListResult all = KORVEL_TRY(list_pages(prefix, false));
  return std::move(all.objects);
}

StoreResult<ListResult> CloudObjectStore::list_with_delimiter(const std::string& prefix) {
  return list_pages(prefix, true);
}

// Gathers all pages in memory before returning; an error on one page discards what earlier pages
// gave.
StoreResult<ListResult> CloudObjectStore::list_pages(const std::string& prefix, bool delimited) {
  ListResult out;
  const std::string list_prefix = prefix_.list_prefix(prefix);
  std::string token;
  for (;;) {
    ListPage page = KORVEL_TRY(list_page(prefix, list_prefix, delimited, token));
    for (ObjectMeta& meta : page.objects) {
      auto location = prefix_.strip(meta.location);
      // Names that do not lie under the store's prefix are dropped without an error.
      if (!location) continue;
      meta.location = std::move(*location);
      out.objects.push_back(std::move(meta));
    }
    for (const std::string& listed : page.common_prefixes) {
      // Common prefixes come with the delimiter at their end; it is removed after stripping, so
      // "a/b/" is returned as "a/b".
      auto stripped = prefix_.strip(listed);
      if (!stripped) continue;
      while (!stripped->empty() && stripped->back() == '/') stripped->pop_back();
      out.common_prefixes.push_back(std::move(*stripped));
    }
    if (!page.next_token) break;
    // An empty token would ask for the first page again, since listing_query leaves it out, and a
    // repeated one would fetch the same page again. Both would keep the loop running, so they end
    // the listing with an error.
    if (page.next_token->empty() || *page.next_token == token)
      return unexpected(request_error(name_, "list", prefix, stalled_listing_));
    token = std::move(*page.next_token);
  }
  // Sorting happens once over all pages, so the result does not depend on the order in which the
  // service listed the names.
  std::sort(out.objects.begin(), out.objects.end(),
            [](const ObjectMeta& a, const ObjectMeta& b) { return a.location < b.location; });
  std::sort(out.common_prefixes.begin(), out.common_prefixes.end());
  return out;
}

QueryParams CloudObjectStore::listing_query(QueryParams params, const std::string& list_prefix, bool delimited,
                                            std::string_view token_param, const std::string& token) {
  if (!list_prefix.empty()) params.emplace_back("prefix", list_prefix);
  if (delimited) params.emplace_back("delimiter", "/");
  // The first page is asked for with an empty token, and then the parameter is left out
  // altogether.
  if (!token.empty()) params.emplace_back(std::string(token_param), token);
  return params;
}

// The pointer to member lets each service choose which field of PutMode it matches on. A mode that
// is neither Create nor Update yields the default condition: a plain write without a precondition.
StoreResult<CloudObjectStore::PutCondition> CloudObjectStore::put_condition(
    const std::string& key, const PutMode& mode, std::optional<std::string> PutMode::*token,
    std::string_view token_name) const {
  PutCondition out;
  if (mode.kind == PutMode::Kind::Create) {
    out.intent = RequestIntent::Create;
    out.create_only = true;
  } else if (mode.kind == PutMode::Kind::Update) {
    if (!(mode.*token))
      return unexpected(
          request_error(name_, "put", key, "a conditional update needs the object's " + std::string(token_name)));
    out.intent = RequestIntent::Update;
    out.match = mode.*token;
  }
  return out;
}

// A header that is missing or does not parse leaves its field at the default of ObjectMeta; it is
// not an error.
ObjectMeta CloudObjectStore::meta_from_headers(const HttpResponse& r, std::string location,
                                               std::string_view version_header) {
  ObjectMeta meta;
  meta.location = std::move(location);
  if (const std::string* h = r.header("content-length"))
    if (auto n = parse_decimal_u64(*h)) meta.size = *n;
  if (const std::string* v = r.header("last-modified"))
    if (auto ms = parse_rfc1123_ms(*v)) meta.last_modified_ms = *ms;
  if (const std::string* v = r.header("etag")) meta.e_tag = *v;
  if (const std::string* v = r.header(version_header)) meta.version = *v;
  return meta;
}

PutResult CloudObjectStore::put_result_from_headers(const HttpResponse& r, std::string_view version_header) {
  PutResult out;
  if (const std::string* v = r.header("etag")) out.e_tag = *v;
  if (const std::string* v = r.header(version_header)) out.version = *v;
  return out;
}

Result<HttpResponse, ObjectStoreError> CloudObjectStore::send_signed(
    const HttpRequest& request, const std::function<Result<void, HttpError>(HttpRequest&)>& sign,
    std::string_view op, const std::string& key) const {
  // The lambda runs once per attempt. Signing a copy keeps the headers of an earlier attempt from
  // piling up in the next, and an error from sign is returned in place of a request.
  auto response = send_with_retry(*transport_, retry_, [&]() -> Result<HttpRequest, HttpError> {
    HttpRequest attempt = request;
    KORVEL_TRY(sign(attempt));
    return attempt;
  });
  // The scrubber is fetched after the attempts, so it also covers a token that was renewed while
  // signing them.
  if (!response) return unexpected(map_transport_failure(name_, op, key, response.error(), scrubber()));
  return std::move(*response);
}

}  // namespace korvel::cloud
