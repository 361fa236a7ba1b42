// The sameness relations over runtime values besides the `=` of
// runtime_value_eq (value.h): structural equality for duplicate removal, the
// total comparison behind <, ORDER BY, min and max, and key texts under
// which values are grouped, deduplicated and joined.
#pragma once

#include <cstdint>
#include <string>

#include "korvel/query/value.h"

namespace korvel {

// Same kind and structurally equal payload; Null equals Null; floats (and
// vector components) by IEEE equality, so NaN is unequal to itself; nodes
// and relationships by identity alone, as `=` takes them.
bool value_structural_eq(const RuntimeValue& a, const RuntimeValue& b);

// Same number of entries and, in key order, byte-equal keys with
// structurally equal values. Serves maps, property maps and rows alike.
bool runtime_map_eq(const RuntimeMap& a, const RuntimeMap& b);

enum class ValueCmp : uint8_t { Less, Equal, Greater, Incomparable };

// Orders booleans, numbers (Integer and Float together, via binary64),
// strings (bytewise), dates and date-times among themselves. Every other
// pair, any pair with a Null, and NaN against anything is Incomparable.
// Equal is not transitive across Integer and Float beyond 2^53 (two
// integers may both equal one float).
ValueCmp value_total_cmp(const RuntimeValue& a, const RuntimeValue& b);

// The order of ORDER BY, min and max: value_total_cmp within a kind, but an
// Integer and a Float by exact value, with NaN after every other number;
// across kinds strings, then booleans, then numbers, then the other kinds
// each in a place of its own, so that a sort over mixed kinds is still an
// order. Incomparable only within a kind that has no order (lists, maps,
// nodes, ...).
ValueCmp value_order_cmp(const RuntimeValue& a, const RuntimeValue& b);

// Appends the value's key text: a kind letter, then a self-delimiting
// payload. Two values share a key text exactly when they are structurally
// equal, except that NaN keys by its bits.
void value_sort_key(const RuntimeValue& value, std::string& out);

// For each binding in name order: name, "=", the value's key text, ";".
std::string row_sort_key(const Row& row);

}  // namespace korvel
