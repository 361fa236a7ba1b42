/*
 * Turns a store URI into an opened store and the key layout of its namespace. parse_store_uri
 * picks a parser by scheme; each one splits the URI, has the namespace checked by
 * validate_namespace and returns a location with its paths, without opening anything. open_store
 * then opens the backend that the location's type selects. Failures travel up as UriError values
 * that keep the raw URI, and to_string masks its secrets only when the message is built.
 */
#include "korvel/storage/objstore/uri.h"

#include <optional>

#include "korvel/storage/objstore/local.h"
#include "korvel/storage/objstore/memory_store.h"
#include "korvel/storage/objstore/redact.h"
#include "korvel/storage/objstore/url.h"

namespace korvel {

// A URI shown in a message never carries its user info or a signature.
std::string UriError::to_string() const {
  struct Visitor {
    std::string operator()(const UnsupportedScheme& e) const {
      return "unsupported URI scheme '" + redact::uri(e.uri) +
             "'. Supported: `memory://<ns>`, `file:///abs?ns=<ns>`, "
             "`s3://<bucket>[/<prefix>]?ns=<ns>`, `gs://<bucket>?ns=<ns>`, "
             "`az://<account>/<container>?ns=<ns>`";
    }
    std::string operator()(const InvalidUri& e) const {
      return "invalid URI '" + redact::uri(e.uri) + "': " + e.reason;
    }
    std::string operator()(const MissingParameter& e) const {
      return "URI '" + redact::uri(e.uri) + "' is missing required parameter: " + e.parameter;
    }
    std::string operator()(const BadNamespace& e) const {
      // A memory:// namespace is the URI's whole authority: user info in
      // it is masked, and the reason is given for the masked text, so not
      // even the character the rule tripped on comes from the secret.
      const std::string shown = redact::authority(e.ns);
      // Equal texts mean nothing was masked, so the stored reason can be shown. Otherwise the rule
      // runs again: "user:pw@host" is shown as "***@host", which is refused for its first
      // character, and that reason quotes only the masked text.
      if (shown == e.ns) return "bad namespace '" + e.ns + "': " + e.reason;
      auto masked = uri::validate_namespace(shown);
      return "bad namespace '" + shown + "': " + (masked ? std::string() : masked.error().to_string());
    }
    std::string operator()(const Backend& e) const {
      // The backend's own message may echo parts of a request, so it is masked as free text, apart
      // from the URI.
      return "failed to open backend for '" + redact::uri(e.uri) + "': " + redact::text(e.source);
    }
  };
  return std::visit(Visitor{}, v_);
}

namespace uri {

namespace {

bool is_lower_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The whole UTF-8 character that starts at `i` (a lone byte when the
// sequence is cut short).
std::string_view char_at(std::string_view s, size_t i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xC3 starts a character of two bytes, 0xE2 one of three. ASCII
  // and a stray continuation byte count as one.
  size_t n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) n = 1;
  for (size_t k = 1; k < n; ++k) {
    // Bytes after the lead must look like 10xxxxxx; if one does not, only the lead byte is
    // returned.
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return s.substr(i, 1);
  }
  return s.substr(i, n);
}

// The settings a query string carries; absent keys stay unset.
struct QuerySettings {
  std::optional<std::string> ns;
  std::optional<std::string> region;
  std::optional<std::string> endpoint;
  std::optional<std::string> service_account;
  bool allow_http = false;
  bool use_emulator = false;
};

// Matches exactly, so "TRUE" and "on" count as false, as does an empty value.
bool truthy(const std::string& v) { return v == "1" || v == "yes" || v == "true"; }

QuerySettings read_query(std::string_view query) {
  QuerySettings s;
  // Pairs are taken in order, so the last of several equal keys wins, and "ns" and "namespace"
  // overwrite each other in the same way. Unknown keys are ignored without an error.
  for (auto& [key, value] : url::parse_form_urlencoded(query)) {
    if (key == "ns" || key == "namespace") {
      s.ns = std::move(value);
    } else if (key == "region") {
      s.region = std::move(value);
    } else if (key == "endpoint") {
      s.endpoint = std::move(value);
    } else if (key == "service_account") {
      s.service_account = std::move(value);
    } else if (key == "allow_http") {
      s.allow_http = truthy(value);
    } else if (key == "use_emulator") {
      s.use_emulator = truthy(value);
    }
  }
  return s;
}

Result<std::string, UriError> checked_namespace(std::string_view uri,
                                                const std::optional<std::string>& ns) {
  // A key that is absent and a key with an empty value fail differently: the first is a missing
  // parameter, the second a bad namespace, refused for its length.
  if (!ns) return unexpected(UriError::MissingParameter{std::string(uri), "ns"});
  auto valid = validate_namespace(*ns);
  if (!valid) return unexpected(UriError::BadNamespace{*ns, valid.error().to_string()});
  return std::move(*valid);
}

// Removes slashes at both ends and keeps those inside: "data/a//" becomes "data/a".
std::string strip_slashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

Result<ParsedStoreUri, UriError> parse_memory(std::string_view uri) {
  std::string_view ns = uri.substr(9);
  if (ns.empty())
    return unexpected(UriError::InvalidUri{std::string(uri),
                                           "memory:// requires a namespace (e.g. memory://acme)"});
  auto valid = validate_namespace(ns);
  if (!valid) return unexpected(UriError::BadNamespace{std::string(ns), valid.error().to_string()});
  return ParsedStoreUri{MemoryLocation{}, NamespacePaths{"", std::move(*valid)}};
}

// The one form a file:// URI takes, shown whenever a URI strays from it.
constexpr std::string_view kFileForm =
    "file:// needs an absolute path: file:///absolute/path?ns=NAME (or "
    "file://localhost/absolute/path?ns=NAME); no other host and no relative path";

bool is_localhost(std::string_view host) {
  constexpr std::string_view kLocalhost = "localhost";
  // The lengths must agree first, which also keeps the index below within kLocalhost;
  // "localhost:80" is therefore no match.
  if (host.size() != kLocalhost.size()) return false;
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kLocalhost[i]) return false;
  }
  return true;
}

// The absolute directory of a file:// URI's location part: file:///abs and
// file://localhost/abs both name /abs. Any other authority (a host, user
// info) or a relative path would land under the working directory.
std::optional<std::string_view> absolute_dir(std::string_view location) {
  if (location.starts_with('/')) return location;
  const size_t slash = location.find('/');
  if (slash == std::string_view::npos || !is_localhost(location.substr(0, slash))) return std::nullopt;
  // The slash stays in the result: "localhost/srv" gives "/srv". For "data/x" the part before the
  // slash is "data", so the check above has already refused it.
  return location.substr(slash);
}

Result<ParsedStoreUri, UriError> parse_file(std::string_view uri) {
  std::string_view rest = uri.substr(7);
  if (rest.empty())
    return unexpected(UriError::InvalidUri{
        std::string(uri), "file:// requires a directory path (e.g. file:///var/lib/korvel?ns=acme)"});
  size_t q = rest.find('?');
  // Without a "?" q is npos, and substr then takes the whole rest.
  std::string_view location = rest.substr(0, q);
  if (q != std::string_view::npos && location.empty())
    return unexpected(UriError::InvalidUri{std::string(uri), "file:// path is empty"});
  std::optional<std::string_view> dir = absolute_dir(location);
  if (!dir) return unexpected(UriError::InvalidUri{std::string(uri), std::string(kFileForm)});
  QuerySettings settings;
  // With no query the settings stay unset, and the namespace check below reports the missing "ns".
  if (q != std::string_view::npos) settings = read_query(rest.substr(q + 1));
  std::string ns = KORVEL_TRY(checked_namespace(uri, settings.ns));
  // The directory is copied here because dir is only a view into the caller's URI.
  return ParsedStoreUri{FileLocation{std::string(*dir)}, NamespacePaths{"", std::move(ns)}};
}

Result<ParsedStoreUri, UriError> parse_cloud(std::string_view uri, std::string_view scheme) {
  auto parsed = url::parse(uri);
  if (!parsed) return unexpected(UriError::InvalidUri{std::string(uri), parsed.error()});
  if (parsed->host.empty()) {
    std::string reason = std::string(scheme) + "://" +
                         (scheme == "az" ? " requires a storage account" : " requires a bucket name");
    return unexpected(UriError::InvalidUri{std::string(uri), std::move(reason)});
  }
  // A view into parsed, as are the pieces cut from it below, so parsed has to outlive them; what
  // goes into the result is copied into strings.
  std::string_view path = parsed->path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);

  std::string container;
  std::string_view prefix = path;
  if (scheme == "az") {
    if (path.empty())
      return unexpected(UriError::InvalidUri{
          std::string(uri), "az:// requires a container: `az://<account>/<container>?ns=<ns>`"});
    size_t slash = path.find('/');
    container = std::string(path.substr(0, slash));
    prefix = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  // With no prefix in the URI, keys go under "tenants". Changing this default would make existing
  // data at such URIs unreachable.
  std::string prefix_text = prefix.empty() ? std::string("tenants") : strip_slashes(prefix);

  QuerySettings settings;
  if (parsed->query) settings = read_query(*parsed->query);
  std::string ns = KORVEL_TRY(checked_namespace(uri, settings.ns));

  // Each backend takes only the settings named in its branch; others in the query, such as a
  // region for "gs", are dropped without an error.
  StoreLocation location;
  if (scheme == "s3") {
    location = S3StoreConfig{parsed->host, settings.region, settings.endpoint, settings.allow_http};
  } else if (scheme == "gs") {
    location = GcsStoreConfig{parsed->host, settings.service_account};
  } else {
    location = AzureStoreConfig{parsed->host, std::move(container), settings.endpoint,
                                settings.allow_http, settings.use_emulator};
  }
  return ParsedStoreUri{std::move(location), NamespacePaths{std::move(prefix_text), std::move(ns)}};
}

}  // namespace

// Accepts 1 to 63 bytes of [a-z0-9-] that start with a letter or digit, and returns a copy of the
// name unchanged. The length is tested first, so name[0] exists when it is read. A hyphen at the
// end is allowed: "a-" passes.
Result<std::string, CoreError> validate_namespace(std::string_view name) {
  std::string quoted(name);
  if (name.empty() || name.size() > 63)
    return unexpected(CoreError::invalid_id("namespace '" + quoted + "' has invalid length (1..=63)"));
  if (!is_lower_alnum(static_cast<unsigned char>(name[0])))
    return unexpected(CoreError::invalid_id("namespace '" + quoted + "' must start with [a-z0-9]"));
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (!is_lower_alnum(c) && c != '-') {
      // All bytes before i were ASCII, so i stands at the start of a character, and char_at can
      // quote it whole instead of cutting a multibyte one in half.
      return unexpected(CoreError::invalid_id("namespace '" + quoted + "' contains invalid char '" +
                                              std::string(char_at(name, i)) +
                                              "' (allowed: [a-z0-9-])"));
    }
  }
  return quoted;
}

Result<ParsedStoreUri, UriError> parse_store_uri(std::string_view uri) {
  if (uri.size() > 8 && uri.starts_with("memory://")) return parse_memory(uri);
  if (uri.starts_with("file://")) return parse_file(uri);
  for (std::string_view scheme : {"s3", "gs", "az"}) {
    if (uri.size() > scheme.size() + 2 && uri.starts_with(scheme) &&
        uri.substr(scheme.size(), 3) == "://")
      return parse_cloud(uri, scheme);
  }
  return unexpected(UriError::UnsupportedScheme{std::string(uri)});
}

Result<StoreHandle, UriError> open_store(std::string_view uri) {
  ParsedStoreUri parsed = KORVEL_TRY(parse_store_uri(uri));
  // Every backend failure is wrapped with the URI as given; the masking is left to
  // UriError::to_string.
  auto backend_error = [&](const ObjectStoreError& e) {
    return UriError::Backend{std::string(uri), e.to_string()};
  };
  ObjectStorePtr store;
  if (std::holds_alternative<MemoryLocation>(parsed.location)) {
    // Each call makes a new store object, so callers that want to share one must share the
    // returned handle.
    store = std::make_shared<InMemoryObjectStore>();
  } else if (auto* file = std::get_if<FileLocation>(&parsed.location)) {
    auto local = LocalFileObjectStore::open(file->dir);
    if (!local) return unexpected(backend_error(local.error()));
    store = std::move(*local);
  } else {
    CloudStoreConfig config;
    if (auto* s3 = std::get_if<S3StoreConfig>(&parsed.location)) {
      config = *s3;
    } else if (auto* gcs = std::get_if<GcsStoreConfig>(&parsed.location)) {
      config = *gcs;
    } else {
      // The parsers produce five kinds of location and four are ruled out by now, so this get
      // cannot throw.
      config = std::get<AzureStoreConfig>(parsed.location);
    }
    auto cloud = open_cloud_store(config);
    if (!cloud) return unexpected(backend_error(cloud.error()));
    store = std::move(*cloud);
  }
  return StoreHandle{std::move(store), std::move(parsed.paths)};
}

}  // namespace uri

}  // namespace korvel
