// Python values into engine values: node ids from UUID text, stored
// property values and maps (write methods) and query-time values and
// parameter maps (Cypher). Each conversion tries its tests in a fixed order
// and the first that accepts decides; a test that fails clears its error and
// hands over to the next. Runs with the GIL held, before any engine work.
#pragma once

#include <Python.h>

#include <initializer_list>
#include <string_view>

#include "korvel/core/node_id.h"
#include "korvel/core/property_value.h"
#include "korvel/core/read_context.h"
#include "korvel/core/result.h"
#include "korvel/py/error_map.h"
#include "korvel/py/py_error.h"
#include "korvel/query/value.h"

namespace korvel::lib {

// Deepest nesting of lists and dicts that a Cypher parameter may have; the
// bound also stops self-containing lists and dicts.
inline constexpr int kMaxParameterDepth = 128;

// ValueError "invalid UUID '{}': {}" (the text, the parser's description).
Result<NodeId, PyErrSpec> parse_uuid(std::string_view text);

// None, bool, int, float, str, bytes and numeric sequences (a Vec of f32);
// anything else: ValueError "unsupported Python value: {}" (type __name__;
// for a sequence that is not a vector, followed by where such lists go).
// A value that could not be stored and read back (a Vec element that is not
// finite as an f32) is refused with ValueError "type error: {}". A sequence
// with more items than any vector can store is refused with a ValueError by
// its length before it is read, or as soon as reading it passes that count.
Result<PropertyValue, PyRaised> py_to_property_value(PyObject* obj);

// A dict (or subclass) with str keys, in its own order, into a map ordered
// by name bytes; the keys in `skip` are left out (a merge row's ids). Every
// Python write passes its properties here, so the bounds hold for all of
// them: a too long sequence is refused naming its property, and the whole
// map must fit in one record. `interrupt` (null: none) is polled while a
// long sequence is read.
Result<PropertyMap, PyRaised> properties_from_dict(PyObject* dict, InterruptProbe* interrupt = nullptr,
                                                  std::initializer_list<std::string_view> skip = {});

// None, bool, int, float, str, bytes, datetime, date, list and dict;
// anything else: ValueError "unsupported Python value for Cypher parameter:
// {}" (type __name__). An aware datetime (utcoffset() not None) gives the
// DateTime of its instant; a naive one raises ValueError "naive datetime
// for parameter `{}` at {}: give it a tzinfo" (the parameter's name and,
// inside a list or dict, the position, as [1]['k']).
Result<RuntimeValue, PyRaised> py_to_runtime_value(PyObject* obj);

// The parameter dict of a Cypher request, ordered by name bytes.
Result<RuntimeMap, PyRaised> params_from_dict(PyObject* dict);

}  // namespace korvel::lib
