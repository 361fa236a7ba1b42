"""korvel: an embedded graph database for Python."""

# The engine links Arrow and Parquet from the pyarrow wheel; importing
# pyarrow first loads those libraries into the process.
import pyarrow as _pyarrow  # noqa: F401

from . import _lib
# Named one by one (not a star import) so that type checkers see them.
from ._lib import Client as Client
from ._lib import QueryResult as QueryResult

__version__: str = _lib.__version__
__all__ = ["Client", "QueryResult", "__version__"]
