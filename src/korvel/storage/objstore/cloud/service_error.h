// Turns an unsuccessful answer of a storage service into an object-store
// error whose kind the catalog protocol relies on: 404 is NotFound; a failed
// create-only precondition (412, or 409 where the service reports the race
// that way) is AlreadyExists; a failed conditional update is Precondition.
// Service texts pass through a scrubber so that no secret reaches an error:
// the store's own secrets, and whatever redact::text finds (user info,
// signatures, credentials and tokens a service echoes).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvel/storage/objstore/cloud/http_client.h"
#include "korvel/storage/objstore/object_store_error.h"

namespace korvel::cloud {

// What the failed request tried to do.
enum class RequestIntent { Read, Create, Update, Write };

// Secrets a store holds; any of them found in a text is replaced, after
// redact::text has cut out the secrets a text shows by their keys.
class SecretScrubber {
 public:
  void add(std::string secret);
  std::string scrub(std::string text) const;

 private:
  std::vector<std::string> secrets_;
};

struct ServiceFailure {
  long status = 0;
  std::string code;     // the service's error code, e.g. "NoSuchKey"
  std::string message;  // the service's words
};

ObjectStoreError map_service_failure(std::string_view store, std::string_view op, const std::string& key,
                                     RequestIntent intent, const ServiceFailure& failure,
                                     const SecretScrubber& scrubber);

// A fault the store itself finds in request `op` on `key`: "{op} {key}: {what}".
ObjectStoreError request_error(std::string_view store, std::string_view op, const std::string& key,
                               std::string_view what);

ObjectStoreError map_transport_failure(std::string_view store, std::string_view op, const std::string& key,
                                       const HttpError& error, const SecretScrubber& scrubber);

}  // namespace korvel::cloud
