from typing import TYPE_CHECKING, Any, final

if TYPE_CHECKING:
    import pandas
    import polars
    import pyarrow

__version__: str
__all__: list[str]

@final
class QueryResult:
    """The result of a Cypher query: it wraps the list of result rows and exposes them to Python as a list of dicts and as Arrow, pandas and polars tables."""

    @property
    def columns(self) -> list[str]:
        """The column names in projection order."""
    def rows(self) -> list[dict[str, Any]]: ...
    def first(self) -> dict[str, Any] | None:
        """First row as `dict[str, Any]` or `None` if the result is empty."""
    def to_arrow(self) -> pyarrow.Table: ...
    def to_pandas(self) -> pandas.DataFrame: ...
    def to_polars(self) -> polars.DataFrame: ...
    def __len__(self) -> int: ...
