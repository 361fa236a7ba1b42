/*
 * Turns a failed request into an ObjectStoreError. Statuses that state a condition of the object
 * get a specific kind, chosen with the request's intent; other statuses and transport failures end
 * in request_error as generic errors. The mapping functions scrub the service's or transport's
 * words first, because request_error itself copies its text unchanged.
 */
#include "korvel/storage/objstore/cloud/service_error.h"

#include "korvel/storage/objstore/redact.h"

namespace korvel::cloud {
namespace {

constexpr size_t kMaxServiceText = 300;

// Code "NoSuchKey" with message "gone" gives "NoSuchKey: gone"; one alone stands without the
// colon, and with neither the text is "HTTP status 500" for a 500.
std::string describe(const ServiceFailure& f) {
  std::string text;
  if (!f.code.empty()) text = f.code;
  std::string msg = f.message.substr(0, kMaxServiceText);
  if (!msg.empty()) text += (text.empty() ? "" : ": ") + msg;
  if (text.empty()) text = "HTTP status " + std::to_string(f.status);
  return text;
}

}  // namespace

void SecretScrubber::add(std::string secret) {
  // Short values (a region, "1") would scrub ordinary words; real secrets
  // are long.
  if (secret.size() >= 8) secrets_.push_back(std::move(secret));
}

std::string SecretScrubber::scrub(std::string text) const {
  text = redact::text(text);
  for (const auto& s : secrets_) {
    // Resumes 10 bytes on, the length of "[redacted]". A secret such as "redacted" would otherwise
    // match inside its own replacement and the loop would never end.
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 10))
      text.replace(at, s.size(), "[redacted]");
  }
  return text;
}

ObjectStoreError map_service_failure(std::string_view store, std::string_view op, const std::string& key,
                                     RequestIntent intent, const ServiceFailure& failure,
                                     const SecretScrubber& scrubber) {
  const std::string text = scrubber.scrub(describe(failure));
  switch (failure.status) {
    case 404:
      return ObjectStoreError::not_found(key, text);
    case 412:
      if (intent == RequestIntent::Create) return ObjectStoreError::already_exists(key, text);
      return ObjectStoreError::precondition(key, text);
    case 409:
      if (intent == RequestIntent::Create) return ObjectStoreError::already_exists(key, text);
      if (intent == RequestIntent::Update) return ObjectStoreError::precondition(key, text);
      // For Read and Write a 409 says nothing about a precondition, so it leaves the switch and
      // becomes generic.
      break;
    default:
      break;
  }
  return request_error(store, op, key, "HTTP " + std::to_string(failure.status) + " " + text);
}

ObjectStoreError request_error(std::string_view store, std::string_view op, const std::string& key,
                               std::string_view what) {
  std::string text(op);
  text += ' ';
  text += key;
  text += ": ";
  text += what;
  return ObjectStoreError::generic(std::string(store), std::move(text));
}

ObjectStoreError map_transport_failure(std::string_view store, std::string_view op, const std::string& key,
                                       const HttpError& error, const SecretScrubber& scrubber) {
  return request_error(store, op, key, scrubber.scrub(error.message));
}

}  // namespace korvel::cloud
