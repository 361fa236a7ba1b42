/*
 * Splits a URL string into scheme, host, port, path and query, and decodes form-encoded query
 * strings. Parsing first builds a cleaned copy of the text, then cuts pieces off it: fragment,
 * query, authority, path. The host and path go through helpers that percent-encode what may not
 * stand raw, while the query is kept as written until parse_form_urlencoded decodes it. The
 * functions share no mutable state, and failures come back as short texts in the Result.
 */
#include "korvel/storage/objstore/url.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "korvel/core/utf8.h"

namespace korvel::url {

namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes upper-case digits, so byte 0x20 becomes "%20" and 0xC3 becomes "%C3".
void percent_encode_byte(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0xF];
}

// Also covers 0x7F and every byte of a non-ASCII character, so UTF-8 text is escaped byte by byte.
bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

// "%" is not in the set, so escapes already in a path survive: "a%20b" stays as it is, and "a b"
// turns into the same text.
bool in_path_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
         c == '?' || c == '`' || c == '{' || c == '}';
}

bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

// Escaped dots count as dots, so "%2E%2e" climbs a level just as ".." does; both dot tests run on
// the raw segment, before any encoding.
bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// IPv6 text in the WHATWG serialisation: lower-case hex pieces and the first
// longest run (two or more) of zero pieces compressed to "::".
std::string serialize_ipv6(const unsigned char (&b)[16]) {
  std::array<uint16_t, 8> pieces;
  for (int i = 0; i < 8; ++i) pieces[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // Starting at length 1 with a strict comparison below means that a single zero piece is never
  // compressed and the first of two equal runs wins.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // A run after the start needs one colon, because the piece before it already wrote its own:
      // 2001:db8::1 is built as "2001:", "db8:", ":" and "1".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static const char kLower[] = "0123456789abcdef";
    char buf[4];
    int n = 0;
    uint16_t v = pieces[i];
    // Digits come out lowest first and are appended in reverse; the do-while gives a zero piece
    // its single "0".
    do {
      buf[n++] = kLower[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (n > 0) out += buf[--n];
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// A bracketed host must be a valid IPv6 address and is rewritten in one canonical form. Any other
// host keeps its case and its "%" signs, and an empty one is accepted here, so callers that need a
// host must test for it.
Result<std::string, std::string> parse_host(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return unexpected(std::string("invalid IPv6 address"));
    std::string inner(host.substr(1, host.size() - 2));
    unsigned char addr[16];
    // c_str() would end at an embedded NUL and inet_pton would then judge only the text before it,
    // so such input is refused first.
    if (inner.find('\0') != std::string::npos || inet_pton(AF_INET6, inner.c_str(), addr) != 1)
      return unexpected(std::string("invalid IPv6 address"));
    return serialize_ipv6(addr);
  }
  std::string out;
  out.reserve(host.size());
  for (unsigned char c : host) {
    if (is_forbidden_host_byte(c)) return unexpected(std::string("invalid domain character"));
    if (in_c0_control_set(c)) {
      percent_encode_byte(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Resolves dot segments and percent-encodes a path that begins with "/".
std::string parse_path(std::string_view raw) {
  // Segments act as a stack: "/a/b/../c" pushes a and b, pops b, pushes c and yields "/a/c". A
  // ".." on an empty stack is ignored. A final dot segment leaves an empty segment, so "/a/b/.."
  // ends with a slash as "/a/".
  std::vector<std::string> segments;
  size_t pos = 1;  // past the leading "/"
  for (;;) {
    size_t slash = raw.find('/', pos);
    bool last = slash == std::string_view::npos;
    std::string_view seg = raw.substr(pos, last ? std::string_view::npos : slash - pos);
    if (is_double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      std::string enc;
      enc.reserve(seg.size());
      for (unsigned char c : seg) {
        if (in_path_set(c)) {
          percent_encode_byte(enc, c);
        } else {
          enc += static_cast<char>(c);
        }
      }
      segments.push_back(std::move(enc));
    }
    if (last) break;
    pos = slash + 1;
  }
  std::string out;
  for (const auto& s : segments) {
    out += '/';
    out += s;
  }
  return out;
}

// A "%" not followed by two hex digits is copied unchanged, so "%zz" and a trailing "%4" stay
// literal. The result may hold arbitrary bytes, including NUL.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) << 4 | hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Plus signs are replaced before the escapes are decoded, so an escaped plus survives: "a%2Bb+c"
// gives "a+b c". UTF-8 repair comes last because one character may be spread over several escapes.
std::string form_decode(std::string_view s) {
  std::string plus(s);
  for (char& c : plus) {
    if (c == '+') c = ' ';
  }
  return utf8_lossy(percent_decode(plus));
}

}  // namespace

std::string utf8_lossy(std::string_view in) { return utf8::lossy(in); }

std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  // The last piece sets pos to size + 1, which ends the loop; an empty query makes one pass and
  // adds nothing.
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(pos, amp - pos);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      // A piece without "=" becomes a name with an empty value, and "a=b=c" gives the value "b=c".
      // Duplicate names are kept in order.
      std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      out.emplace_back(form_decode(name), form_decode(value));
    }
    pos = amp + 1;
  }
  return out;
}

Result<Url, std::string> parse(std::string_view text) {
  // Leading and trailing C0 controls and spaces are trimmed, and tabs and
  // newlines anywhere are dropped, before anything else.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }

  Url url;
  size_t colon = input.find(':');
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (colon == std::string::npos || colon == 0 || !is_alpha(input[0]))
    return unexpected(std::string("relative URL without a base"));
  for (size_t i = 0; i < colon; ++i) {
    char c = input[i];
    if (!is_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
      return unexpected(std::string("relative URL without a base"));
    url.scheme += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view rest = std::string_view(input).substr(colon + 1);
  // The fragment goes first, so a "?" after "#" does not start a query. A bare "?" gives a query
  // that is present but empty.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Without "//" there is no authority: the rest becomes the path untouched, with no dot
  // resolution or encoding, and the host stays empty.
  if (!rest.starts_with("//")) {
    url.path = std::string(rest);
    return url;
  }
  rest.remove_prefix(2);
  size_t auth_end = rest.find('/');
  std::string_view authority = rest.substr(0, auth_end);
  std::string_view path = auth_end == std::string_view::npos ? std::string_view() : rest.substr(auth_end);

  std::string_view host_port = authority;
  bool has_userinfo = false;
  // The last "@" ends the userinfo, so "a@b@host" has the host "host"; the userinfo itself is
  // stored nowhere in the result.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    host_port = authority.substr(at + 1);
    has_userinfo = true;
  }
  if (has_userinfo && host_port.empty()) return unexpected(std::string("empty host"));

  std::string_view host = host_port;
  std::string_view port;
  bool has_port = false;
  // Colons inside brackets belong to the address, so the port search starts at "]": in
  // "[::1]:9000" it finds only the last colon. An unclosed bracket skips the search and lets
  // parse_host reject the text.
  size_t search_from = 0;
  if (!host_port.empty() && host_port.front() == '[') {
    size_t close = host_port.find(']');
    search_from = close == std::string_view::npos ? host_port.size() : close;
  }
  if (size_t pc = host_port.find(':', search_from); pc != std::string_view::npos) {
    host = host_port.substr(0, pc);
    port = host_port.substr(pc + 1);
    has_port = true;
    if (host.empty()) return unexpected(std::string("empty host"));
  }
  url.host = KORVEL_TRY(parse_host(host));
  // A colon with nothing after it, as in "host:", leaves the port unset.
  if (has_port && !port.empty()) {
    uint32_t value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return unexpected(std::string("invalid port number"));
      value = value * 10 + static_cast<uint32_t>(c - '0');
      // Testing after each digit keeps value at 655359 or less, so a long run of digits cannot
      // wrap it.
      if (value > 65535) return unexpected(std::string("invalid port number"));
    }
    url.port = static_cast<uint16_t>(value);
  }
  // An absent path stays empty, whereas a lone "/" is kept as "/".
  if (!path.empty()) url.path = parse_path(path);
  return url;
}

}  // namespace korvel::url
