#include "korvel/storage/objstore/redact.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace korvel::redact {

namespace {

constexpr std::string_view kUserInfoMask = "***";

enum class Form {
  Token,   // the value ends at the first delimiter
  Line,    // a header value: it holds spaces and ends with its line
  Spaced,  // "Bearer <token>": key and value are separated by a space
};

struct SecretKey {
  std::string_view name;  // lower case
  Form form;
};

// Keys whose value is a credential, a signature, a token, or a text that
// holds them (what a service echoes of a refused request: the string it
// signed, the canonical request with its headers).
constexpr SecretKey kSecretKeys[] = {
    {"authorization", Form::Line},
    {"proxy-authorization", Form::Line},
    {"x-amz-security-token", Form::Token},
    {"x-amz-signature", Form::Token},
    {"x-amz-credential", Form::Token},
    {"x-goog-signature", Form::Token},
    {"x-goog-credential", Form::Token},
    {"x-goog-security-token", Form::Token},
    {"signature", Form::Token},
    {"signatureprovided", Form::Token},
    {"sig", Form::Token},
    {"credential", Form::Token},
    {"awsaccesskeyid", Form::Token},
    {"aws_access_key_id", Form::Token},
    {"accesskeyid", Form::Token},
    {"googleaccessid", Form::Token},
    {"stringtosign", Form::Line},
    {"stringtosignbytes", Form::Line},
    {"canonicalrequest", Form::Line},
    {"canonicalrequestbytes", Form::Line},
    {"authenticationerrordetail", Form::Line},
    {"securitytoken", Form::Token},
    {"security-token", Form::Token},
    {"security_token", Form::Token},
    {"sessiontoken", Form::Token},
    {"session-token", Form::Token},
    {"session_token", Form::Token},
    {"aws_session_token", Form::Token},
    {"aws_secret_access_key", Form::Token},
    {"secret_access_key", Form::Token},
    {"secretaccesskey", Form::Token},
    {"access_token", Form::Token},
    {"refresh_token", Form::Token},
    {"id_token", Form::Token},
    {"client_secret", Form::Token},
    {"private_key", Form::Token},
    {"accountkey", Form::Token},
    {"sharedaccesssignature", Form::Token},
    {"password", Form::Token},
    {"bearer", Form::Spaced},
    {"sharedkey", Form::Spaced},
};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool is_quote(char c) { return c == '"' || c == '\''; }
bool ends_uri(char c) { return is_space(c) || is_quote(c) || c == '<' || c == '>' || c == '`'; }
bool ends_token(char c) {
  return is_space(c) || is_quote(c) || c == '&' || c == ',' || c == ';' || c == '<' || c == '>' ||
         c == ')' || c == ']' || c == '}';
}
bool ends_line(char c) { return c == '\r' || c == '\n' || is_quote(c) || c == '<'; }
bool ends_head(char c) { return c == '>' || c == '<'; }
bool ends_authority(char c) { return c == '?' || c == '#' || ends_uri(c); }

bool equals_at(std::string_view s, size_t at, std::string_view lower_word) {
  if (s.size() - at < lower_word.size()) return false;
  for (size_t k = 0; k < lower_word.size(); ++k) {
    if (lower(s[at + k]) != lower_word[k]) return false;
  }
  return true;
}

// The first position at or after `from` where a predicate holds (or the
// text's end). Answers are remembered, so that the many values ending at
// one delimiter cost one search: the redaction stays linear in the text.
template <bool (*Pred)(char)>
class NextOf {
 public:
  explicit NextOf(std::string_view s) : s_(s) {}
  size_t operator()(size_t from) {
    if (from >= asked_ && from <= found_) return found_;
    size_t p = from;
    while (p < s_.size() && !Pred(s_[p])) ++p;
    asked_ = from;
    found_ = p;
    return p;
  }

 private:
  std::string_view s_;
  size_t asked_ = 1;
  size_t found_ = 0;
};

bool is_double_quote(char c) { return c == '"'; }
bool is_single_quote(char c) { return c == '\''; }

bool is_tag(char c) { return c == '<'; }

// Collects the spans to cut out of a text, then renders it: each run of
// covered bytes becomes one mask.
class Masker {
 public:
  explicit Masker(std::string_view s)
      : s_(s),
        value_(s.size() + 1, 0),
        user_info_(s.size() + 1, 0),
        token_(s),
        line_(s),
        head_(s),
        tag_(s),
        dq_(s),
        sq_(s),
        authority_(s) {}

  // Every "scheme://user@" in the text, and every key's value.
  void scan() {
    for (size_t i = 0; i < s_.size(); ++i) {
      if (s_.compare(i, 3, "://") == 0) {
        const size_t from = i + 3;
        if (auto at = user_info_end(from, authority_(from))) mark(user_info_, from, *at);
      }
      if (i == 0 || !is_word(s_[i - 1])) match_keys(i);
    }
  }

  // The whole text is one URI: its authority runs to the query, a space
  // no bound.
  void whole_uri() {
    const size_t scheme_end = s_.find("://");
    if (scheme_end == std::string_view::npos) return;
    const size_t from = scheme_end + 3;
    size_t stop = from;
    while (stop < s_.size() && s_[stop] != '?' && s_[stop] != '#') ++stop;
    if (auto at = last_separator(from, stop)) mark(user_info_, from, *at);
  }

  // The whole text is the authority of a URI.
  void whole_authority() {
    if (auto at = last_separator(0, s_.size())) mark(user_info_, 0, *at);
  }

  std::string render() const {
    std::string out;
    out.reserve(s_.size());
    int64_t values = 0;
    int64_t user_info = 0;
    bool in_run = false;
    for (size_t i = 0; i < s_.size(); ++i) {
      values += value_[i];
      user_info += user_info_[i];
      if (values == 0 && user_info == 0) {
        out.push_back(s_[i]);
        in_run = false;
      } else if (!in_run) {
        out.append(user_info > 0 ? kUserInfoMask : kRedacted);
        in_run = true;
      }
    }
    return out;
  }

 private:
  // Spans are kept as the differences of their coverage, so that marking
  // costs the same however long and however overlapping they are.
  static void mark(std::vector<int32_t>& coverage, size_t first, size_t last) {
    if (first >= last) return;
    ++coverage[first];
    --coverage[last];
  }

  // The last "@" (or its escape "%40") in [from, stop). A secret may hold
  // "/", so the first "/" is no bound.
  std::optional<size_t> last_separator(size_t from, size_t stop) const {
    for (size_t k = stop; k > from; --k) {
      if (s_[k - 1] == '@') return k - 1;
    }
    for (size_t k = stop; k >= from + 3; --k) {
      if (equals_at(s_, k - 3, "%40")) return k - 3;
    }
    return std::nullopt;
  }

  // One backward search per authority: several "://" inside one share its
  // end and its last "@".
  std::optional<size_t> user_info_end(size_t from, size_t stop) {
    if (stop != cached_stop_) {
      cached_stop_ = stop;
      cached_at_ = last_separator(from, stop);
    }
    if (cached_at_ && *cached_at_ >= from) return cached_at_;
    return std::nullopt;
  }

  void match_keys(size_t at) {
    const char first = lower(s_[at]);
    for (const SecretKey& key : kSecretKeys) {
      if (key.name[0] != first || !equals_at(s_, at, key.name)) continue;
      const size_t key_end = at + key.name.size();
      if (key_end < s_.size() && is_word(s_[key_end])) continue;
      mark_value(at, key_end, key.form);
    }
  }

  void mark_value(size_t key_at, size_t key_end, Form form) {
    const size_t n = s_.size();
    size_t p = key_end;
    if (form == Form::Spaced) {
      if (p >= n || s_[p] != ' ') return;
      while (p < n && s_[p] == ' ') ++p;
      mark(value_, p, token_(p));
      return;
    }
    if (key_at > 0 && s_[key_at - 1] == '<') {
      // <Key attr="...">value</Key>: the value runs to the next tag; the
      // attributes are scanned as any other text.
      p = head_(p);
      if (p >= n || s_[p] != '>') return;
      mark(value_, p + 1, tag_(p + 1));
      return;
    }
    // key=value, key: value, "key": "value".
    if (p < n && is_quote(s_[p])) ++p;
    while (p < n && (s_[p] == ' ' || s_[p] == '\t')) ++p;
    if (p >= n || (s_[p] != '=' && s_[p] != ':')) return;
    ++p;
    while (p < n && (s_[p] == ' ' || s_[p] == '\t')) ++p;
    if (p < n && is_quote(s_[p])) {
      const size_t end = s_[p] == '"' ? dq_(p + 1) : sq_(p + 1);
      mark(value_, p + 1, end);
      return;
    }
    mark(value_, p, form == Form::Line ? line_(p) : token_(p));
  }

  std::string_view s_;
  std::vector<int32_t> value_;
  std::vector<int32_t> user_info_;
  NextOf<ends_token> token_;
  NextOf<ends_line> line_;
  NextOf<ends_head> head_;
  NextOf<is_tag> tag_;
  NextOf<is_double_quote> dq_;
  NextOf<is_single_quote> sq_;
  NextOf<ends_authority> authority_;
  size_t cached_stop_ = SIZE_MAX;
  std::optional<size_t> cached_at_;
};

}  // namespace

std::string text(std::string_view s) {
  Masker m(s);
  m.scan();
  return m.render();
}

std::string uri(std::string_view u) {
  Masker m(u);
  m.whole_uri();
  m.scan();
  return m.render();
}

std::string authority(std::string_view a) {
  Masker m(a);
  m.whole_authority();
  m.scan();
  return m.render();
}

}  // namespace korvel::redact
