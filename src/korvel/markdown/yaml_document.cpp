/*
 * Builds YamlNode trees, one per document, from libyaml's event stream. compose_yaml keeps the
 * open collections on a stack of its own; each finished scalar, alias or collection is attached to
 * the top frame, or becomes a document when the stack is empty. Plain scalars are typed by their
 * text, while quoted ones stay strings unless a tag says otherwise. A mapping stores keys and
 * values alternately in one items list. The first error discards the documents built so far.
 */
#include "korvel/markdown/yaml_document.h"

#include <yaml.h>

#include <charconv>
#include <memory>
#include <optional>
#include <unordered_set>

#include "korvel/core/keyed_hash.h"

namespace korvel::parse {

namespace {

using Kind = YamlNode::Kind;

// libyaml expands the "!!" shorthand to this prefix, so "!!int" arrives as
// "tag:yaml.org,2002:int".
constexpr std::string_view kCoreTag = "tag:yaml.org,2002:";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_of(std::string_view s, bool (*pred)(char)) {
  // Empty input fails, so "0x" or a lone "-" does not count as a number.
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

std::optional<int64_t> parse_int(std::string_view digits, int base, bool negative) {
  // Parsed as unsigned so that the most negative value fits.
  uint64_t magnitude = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // Both checks are needed: one catches a value beyond 64 bits, the other text left over after the
  // digits.
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) return std::nullopt;
  if (negative) {
    // A magnitude of 2^63 is allowed only with a minus sign: 0 - 2^63 wraps to 2^63 again, and the
    // cast makes it INT64_MIN.
    if (magnitude > uint64_t{1} << 63) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

YamlNode scalar(Kind kind, std::string text = {}) {
  YamlNode n;
  n.kind = kind;
  n.text = std::move(text);
  return n;
}

std::optional<YamlNode> resolve_null(std::string_view s) {
  // The empty text is what a key without a value gives, as in "key:".
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return scalar(Kind::Null);
  return std::nullopt;
}

std::optional<YamlNode> resolve_bool(std::string_view s) {
  YamlNode n = scalar(Kind::Bool);
  if (s == "true" || s == "True" || s == "TRUE") {
    n.boolean = true;
    return n;
  }
  if (s == "false" || s == "False" || s == "FALSE") return n;
  return std::nullopt;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// An integer of the core schema; `overflow` tells a decimal beyond 64 bits.
std::optional<YamlNode> resolve_int(std::string_view s, bool* overflow) {
  std::optional<int64_t> value;
  // "0o17" gives 15 and "0x1F" gives 31, but "017" is decimal 17. A prefixed number takes no sign,
  // and one too large for int64_t returns nullopt without setting overflow, so as a plain scalar
  // it ends up a string.
  if (s.starts_with("0o") && all_of(s.substr(2), is_octal)) {
    value = parse_int(s.substr(2), 8, false);
  } else if (s.starts_with("0x") && all_of(s.substr(2), is_hex)) {
    value = parse_int(s.substr(2), 16, false);
  } else {
    const bool negative = !s.empty() && s[0] == '-';
    const std::string_view digits = !s.empty() && (s[0] == '-' || s[0] == '+') ? s.substr(1) : s;
    if (!all_of(digits, is_digit)) return std::nullopt;
    value = parse_int(digits, 10, negative);
    if (!value) {
      *overflow = true;
      return std::nullopt;
    }
  }
  if (!value) return std::nullopt;
  YamlNode n = scalar(Kind::Int);
  n.integer = *value;
  return n;
}

// [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?,
// [-+]? \. (inf|Inf|INF), \. (nan|NaN|NAN).
bool is_core_float(std::string_view s) {
  std::string_view t = s;
  // The sign is dropped for infinities and numbers, while the nan test below uses the full text:
  // "-.inf" is a float, "-.nan" is not.
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  size_t i = 0, digits = 0;
  while (i < t.size() && is_digit(t[i])) ++i, ++digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    size_t fraction = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++fraction;
    // "1." and ".5" pass, a "." with no digit on either side does not.
    if (digits == 0 && fraction == 0) return false;
  } else if (digits == 0) {
    return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    size_t exponent = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  // Everything must be used up: "1.2.3" stops at its second dot and is no float.
  return i == t.size();
}

// Integers are tried before floats because the float form also matches plain digits. A date such
// as 2024-01-31 fits none of the forms and stays a string.
YamlNode resolve_plain(std::string_view s) {
  if (auto n = resolve_null(s)) return *n;
  if (auto n = resolve_bool(s)) return *n;
  bool overflow = false;
  if (auto n = resolve_int(s, &overflow)) return *n;
  // A decimal too large for int64_t, such as 9223372036854775808, becomes a Float that keeps its
  // digits as text.
  if (overflow || is_core_float(s)) return scalar(Kind::Float, std::string(s));
  return scalar(Kind::Str, std::string(s));
}

YamlNode resolve_scalar(const yaml_event_t& event) {
  const auto& sc = event.data.scalar;
  const std::string_view value(reinterpret_cast<const char*>(sc.value), sc.length);
  const bool plain = sc.style == YAML_PLAIN_SCALAR_STYLE;
  if (sc.tag != nullptr) {
    const std::string_view tag(reinterpret_cast<const char*>(sc.tag));
    // The bare "!" tag turns off typing, so "! 12" is the string "12".
    if (tag == "!") return scalar(Kind::Str, std::string(value));
    if (tag.starts_with(kCoreTag)) {
      const std::string_view type = tag.substr(kCoreTag.size());
      if (type == "str") return scalar(Kind::Str, std::string(value));
      // The tag decides the kind: "!!float 1" is a Float with text "1", where an untagged 1 would
      // be an Int.
      if (type == "float") return scalar(Kind::Float, std::string(value));
      std::optional<YamlNode> n;
      bool overflow = false;
      if (type == "null") n = resolve_null(value);
      else if (type == "bool") n = resolve_bool(value);
      else if (type == "int") n = resolve_int(value, &overflow);
      else return plain ? resolve_plain(value) : scalar(Kind::Str, std::string(value));
      // A text that does not fit its tag, such as "!!int abc", becomes Invalid instead of falling
      // back to a string. An integer too large for its tag ends here too.
      return n ? *n : scalar(Kind::Invalid);
    }
  }
  return plain ? resolve_plain(value) : scalar(Kind::Str, std::string(value));
}

// A text that two keys share exactly when they are equal values; bounded
// by the nesting limit.
void append_fingerprint(std::string& out, const YamlNode& n) {
  // The kind comes first, so the integer 1 and the string "1" are different keys.
  out += static_cast<char>('0' + static_cast<int>(n.kind));
  switch (n.kind) {
    case Kind::Bool: out += n.boolean ? 't' : 'f'; break;
    case Kind::Int: out += std::to_string(n.integer); break;
    case Kind::Seq:
    case Kind::Map:
      out += std::to_string(n.items.size());
      for (const YamlNode& item : n.items) {
        out += '(';
        append_fingerprint(out, item);
        out += ')';
      }
      break;
    default:
      // The length in front marks where the text ends, so brackets or digits inside it cannot pass
      // for structure; "ab" is written as "2:ab" after the kind.
      out += std::to_string(n.text.size());
      out += ':';
      out += n.text;
  }
}

// One collection still being built. keys holds the fingerprints of a mapping's keys and stays
// empty for a sequence.
struct Frame {
  YamlNode node;
  yaml_mark_t start;
  std::unordered_set<std::string, KeyedHash, std::equal_to<>> keys;
};

struct ParserDeleter {
  void operator()(yaml_parser_t* p) const {
    yaml_parser_delete(p);
    delete p;
  }
};

std::string position(const yaml_mark_t& mark) {
  // libyaml counts lines and columns from 0.
  return " at line " + std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1);
}

}  // namespace

Result<std::vector<YamlNode>, YamlError> compose_yaml(std::string_view text) {
  std::unique_ptr<yaml_parser_t, ParserDeleter> parser(new yaml_parser_t);
  if (!yaml_parser_initialize(parser.get())) {
    // Initialising failed, so the memory is freed without the yaml_parser_delete call that the
    // deleter would make.
    delete parser.release();
    return unexpected(YamlError{YamlErrorKind::Syntax, "cannot create a YAML parser"});
  }
  yaml_parser_set_input_string(parser.get(), reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  // Setting the encoding keeps libyaml from working it out from the first bytes.
  yaml_parser_set_encoding(parser.get(), YAML_UTF8_ENCODING);

  std::vector<YamlNode> documents;
  std::vector<Frame> stack;
  // Attaches a finished node to the collection being built, or makes it a
  // document; a second equal key in one mapping is refused.
  auto attach = [&](YamlNode node, const yaml_mark_t& mark) -> std::optional<YamlError> {
    if (stack.empty()) {
      documents.push_back(std::move(node));
      return std::nullopt;
    }
    Frame& top = stack.back();
    // An even number of items means a key comes next: with 0 or 2 items the node is a key, with 1
    // it is a value and is not checked.
    if (top.node.kind == Kind::Map && top.node.items.size() % 2 == 0) {
      std::string fingerprint;
      append_fingerprint(fingerprint, node);
      if (!top.keys.insert(std::move(fingerprint)).second) {
        return YamlError{YamlErrorKind::DuplicateKey,
                         "duplicated key in mapping" + position(mark)};
      }
    }
    top.node.items.push_back(std::move(node));
    return std::nullopt;
  };

  for (;;) {
    yaml_event_t event;
    if (!yaml_parser_parse(parser.get(), &event)) {
      const char* problem = parser->problem ? parser->problem : "invalid YAML";
      return unexpected(
          YamlError{YamlErrorKind::Syntax, std::string(problem) + position(parser->problem_mark)});
    }
    // Frees the event's contents on every way out of the loop body, returns included; nodes hold
    // their own copies of the text.
    std::unique_ptr<yaml_event_t, void (*)(yaml_event_t*)> owned(&event, yaml_event_delete);
    std::optional<YamlError> error;
    switch (event.type) {
      case YAML_STREAM_END_EVENT: return documents;
      case YAML_SCALAR_EVENT: error = attach(resolve_scalar(event), event.start_mark); break;
      case YAML_ALIAS_EVENT:
        // An alias stays a node holding the anchor's name and is not replaced by what it refers
        // to, so repeated aliases cannot multiply the tree.
        error = attach(scalar(Kind::Alias, reinterpret_cast<const char*>(event.data.alias.anchor)),
                       event.start_mark);
        break;
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT:
        // Tested before the push, so kMaxYamlDepth open collections are accepted and the next one
        // is refused. This also bounds the recursion in append_fingerprint.
        if (stack.size() >= kMaxYamlDepth) {
          return unexpected(YamlError{YamlErrorKind::TooDeep,
                                      "collections nested deeper than " +
                                          std::to_string(kMaxYamlDepth) + " levels" +
                                          position(event.start_mark)});
        }
        stack.emplace_back();
        stack.back().start = event.start_mark;
        stack.back().node.kind =
            event.type == YAML_SEQUENCE_START_EVENT ? Kind::Seq : Kind::Map;
        break;
      case YAML_SEQUENCE_END_EVENT:
      case YAML_MAPPING_END_EVENT: {
        if (stack.empty()) break;
        YamlNode node = std::move(stack.back().node);
        // Node and mark are taken out before pop_back destroys the frame. The start mark lets a
        // duplicate key that is itself a collection be reported where it begins.
        const yaml_mark_t start = stack.back().start;
        stack.pop_back();
        error = attach(std::move(node), start);
        break;
      }
      // Stream and document markers carry no node.
      default: break;
    }
    if (error) return unexpected(std::move(*error));
  }
}

}  // namespace korvel::parse
