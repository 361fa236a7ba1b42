// Cutting secrets out of texts bound for an error message: the user info of
// a URI, and the credentials, signatures and tokens that a remote service
// may echo from the request it refused. Every error that shows a store URI,
// an endpoint or a remote body passes through here; the rest of the text
// (status, error code, message) stays as it was.
#pragma once

#include <string>
#include <string_view>

namespace korvel::redact {

// What a cut-out value becomes.
inline constexpr std::string_view kRedacted = "[redacted]";

// The whole of `uri` is one URI: its user info, everything between "://"
// and the last "@" (or "%40") before the query, becomes "***"; scheme,
// host, path and query stay, with the secret values of `text` below cut
// out of them.
std::string uri(std::string_view uri);

// The part of a URI after "://" and before its path, when it is shown on
// its own (a memory:// namespace): everything up to the last "@" (or
// "%40") becomes "***", and secret values are cut out as in `text`.
std::string authority(std::string_view authority);

// A free text, such as a service's error body: the user info of every
// "scheme://...@" in it becomes "***", and the value of every secret key
// (Authorization, X-Amz-Security-Token, X-Amz-Signature, Signature, sig,
// X-Amz-Credential, Credential, AWSAccessKeyId, session tokens and the
// like, in any letter case) becomes kRedacted, whether written as
// key=value, key: value, "key": "value" or <key>value</key>.
std::string text(std::string_view text);

}  // namespace korvel::redact
