"""korvel: an embedded graph database for Python."""

# The engine links Arrow and Parquet from the pyarrow wheel; importing
# pyarrow first loads those libraries into the process.
import pyarrow as _pyarrow  # noqa: F401

from . import _lib
from ._lib import *  # noqa: F401,F403

__version__ = _lib.__version__
__all__ = [name for name in dir(_lib) if not name.startswith("_")] + ["__version__"]
