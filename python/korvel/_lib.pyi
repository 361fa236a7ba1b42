import asyncio
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, final

if TYPE_CHECKING:
    import pandas
    import polars
    import pyarrow

__version__: str
__all__ = ["Client", "QueryResult", "__version__"]

@final
class Client:
    """A namespace handle made of the object store, the writer session and an asynchronous runtime that drives every storage call from synchronous Python."""

    def __new__(cls, uri: str, cache_bytes: int | None = None) -> Client: ...
    def upsert_node(self, label: str, id: str, properties: dict[str, Any]) -> None:
        """Stage a node upsert into the current batch."""
    def upsert_node_with_labels(
        self, labels: Sequence[str], id: str, properties: dict[str, Any]
    ) -> None:
        """Stage a multi-label node upsert into the current batch."""
    def tombstone_node(self, label: str, id: str) -> None:
        """Stage a node tombstone into the current batch."""
    def upsert_edge(self, edge_type: str, src: str, dst: str, properties: dict[str, Any]) -> None:
        """Stage an edge upsert into the current batch."""
    def tombstone_edge(self, edge_type: str, src: str, dst: str) -> None:
        """Stage an edge tombstone into the current batch."""
    def load_parquet_nodes(self, label: str, path: str, commit_every: int = 0) -> int:
        """Bulk-load nodes from a Parquet file (`node_id`: FixedSizeBinary(16)); returns the rows loaded."""
    def load_parquet_edges(self, edge_type: str, path: str, commit_every: int = 0) -> int:
        """Bulk-load edges from a Parquet file (`src`, `dst`: FixedSizeBinary(16)); returns the edges loaded."""
    def load_vault(
        self,
        path: str,
        label: str = "Note",
        edge_type: str = "LINKS_TO",
        commit_every: int = 1000,
        prune: bool = False,
        placeholders: bool = False,
    ) -> dict[str, int]:
        """Load a directory of markdown notes as a graph; returns the load's counters."""
    def cypher(self, query: str, params: dict[str, Any] | None = None) -> QueryResult:
        """Run a Cypher query synchronously and return a `QueryResult`."""
    def acypher(
        self, query: str, params: dict[str, Any] | None = None
    ) -> asyncio.Future[QueryResult]:
        """Asynchronous sibling of `cypher`: an awaitable resolving to a `QueryResult`."""
    def merge_nodes(self, label: str, rows: list[dict[str, Any]]) -> int:
        """Stage a batch of node upserts; returns the count of staged rows."""
    def merge_edges(self, edge_type: str, rows: list[dict[str, Any]]) -> int:
        """Stage a batch of edge upserts; returns the count of staged rows."""
    def commit(self) -> int | None:
        """Durably commit the current batch; the last LSN persisted, or `None` when it was empty."""
    def flush(self) -> None:
        """Flush the memtable into L0 SSTs."""
    def out_edges(self, edge_type: str, src: str) -> list[dict[str, Any]]:
        """All outgoing edges of `(edge_type, src)`."""
    def in_edges(self, edge_type: str, dst: str) -> list[dict[str, Any]]:
        """All incoming edges of `(edge_type, dst)`."""
    def scan_edge_type(self, edge_type: str) -> list[dict[str, Any]]:
        """All edges of `edge_type` (memtable + SSTs, last-write-wins)."""
    def scan_label_arrow(self, label: str) -> pyarrow.Table:
        """Every node under `label` as a `pyarrow.Table`: the node columns, then one column per property name."""
    def lookup_node(self, label: str, id: str) -> dict[str, Any] | None:
        """Look up a single node by `(label, id)`."""
    def scan_label(self, label: str) -> list[dict[str, Any]]:
        """All nodes under `label` (memtable + SSTs, last-write-wins)."""
    def compact(self) -> dict[str, int | bool]:
        """Run one leveled compaction pass and return a dict describing it."""
    def acompact(self) -> asyncio.Future[dict[str, int | bool]]:
        """Asynchronous sibling of `compact`, resolving to the same report dict."""
    def cache_stats(self) -> tuple[int, int, int, int]:
        """Return `(hits, misses, inserts, usage_bytes)` for the cache."""
    def namespace_prefix(self) -> str: ...
    def store_repr(self) -> str: ...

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
