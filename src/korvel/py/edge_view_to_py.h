// Edge views into Python dicts: keys "edge_type", "src", "dst", "lsn",
// "properties", in that order.
#pragma once

#include <Python.h>

#include <span>

#include "korvel/core/result.h"
#include "korvel/py/py_error.h"
#include "korvel/py/py_ref.h"
#include "korvel/storage/read/edges/edge_view.h"

namespace korvel::lib {

class ValueToPy;

Result<PyRef, PyRaised> edge_view_to_dict(const EdgeView& view, ValueToPy& convert);
Result<PyRef, PyRaised> edge_view_to_dict(const EdgeView& view);
// One dict per view, in the given order; no partial list on failure.
Result<PyRef, PyRaised> edge_views_to_list(std::span<const EdgeView> views);

}  // namespace korvel::lib
