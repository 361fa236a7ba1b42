// The KORVEL_* environment variables: the forms their values take, one
// parser per form, and a check of all of them that a Client runs when it
// opens, so that a value that means nothing is an error naming the variable
// rather than a default taken in silence. Where a setting is read (once per
// process, at each open or at each use) stays with its reader; a reader
// meeting a malformed value (set after the check) keeps its default.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel::env {

// Where variables are read from: the process environment, or a fixed map
// in tests.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

Lookup process();
Lookup from_map(std::map<std::string, std::string, std::less<>> vars);

// A count: an optional single leading "+", then one or more ASCII digits,
// at most 2^64-1. Nothing else: no blanks, no "-", no unit, no "".
std::optional<uint64_t> parse_count(std::string_view text);

// A switch written as a word: on for "1", "true", "yes", "on", off for
// "0", "false", "no", "off", in any ASCII letter case and with Unicode white
// space around; nullopt for anything else (invalid UTF-8 included).
std::optional<bool> parse_word_switch(std::string_view text);

// The variable as a count, read now; nullopt when unset or not a count.
std::optional<uint64_t> count(std::string_view name);

enum class Form {
  Bytes,       // a count of bytes
  Mebibytes,   // a count of MiB
  Count,       // a plain count
  Seconds,     // a count of seconds
  AtLeastTwo,  // a count of at least 2
  DigitSwitch, // "0" or "1"
  WordSwitch,  // parse_word_switch
  Path,        // any text
};

struct Variable {
  std::string_view name;
  Form form;
};

// Every variable korvel reads, with the form of its value.
std::span<const Variable> variables();

// Whether `text` is a value of `form`; an empty text always is (it counts
// as unset).
bool well_formed(Form form, std::string_view text);

// What a value of `form` looks like, for an error message.
std::string_view expected(Form form);

// Every variable set to a value not of its form, as one message that names
// each one ("bad environment variable KORVEL_X='abc': expected ...", joined
// by "; "); nullopt when all are well formed.
std::optional<std::string> check(const Lookup& env);

}  // namespace korvel::env
