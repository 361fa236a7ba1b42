/*
 * Streams node rows into a Parquet file held in a spool, then adds check blocks, maps the finished
 * file and returns it with its descriptor statistics. Single rows are gathered into batches, and
 * these take the same path as ready-made Arrow batches: the schema is compared, keys and totals
 * are folded into the shared state, and the data is written in pieces across row groups. Finishing
 * flushes the remaining rows and closes Parquet before the checks are added, the spool synced and
 * the map made, each step relying on the one before. It also discards the state, so the writer
 * cannot be used afterwards.
 */
#include "korvel/storage/sst/nodes/writer.h"

#include <arrow/api.h>
#include <arrow/io/buffered.h>
#include <arrow/io/file.h>
#include <arrow/util/byte_size.h>
#include <parquet/arrow/writer.h>
#include <parquet/file_reader.h>
#include <parquet/page_index.h>
#include <parquet/properties.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "korvel/core/hash.h"
#include "korvel/core/schema_names.h"
#include "korvel/core/str_cat.h"
#include "korvel/storage/objstore/mapped_file.h"
#include "korvel/storage/objstore/spool_file.h"
#include "korvel/storage/sst/hll_columns.h"
#include "korvel/storage/sst/nodes/footer_check.h"
#include "korvel/storage/sst/nodes/node_batch.h"
#include "korvel/storage/sst/nodes/page_check.h"
#include "korvel/storage/sst/nodes/parquet_file.h"
#include "korvel/storage/sst/nodes/reuse_pool.h"
#include "korvel/storage/sst/nodes/schema.h"
#include "korvel/storage/sst/nodes/stats.h"

namespace korvel {
namespace {

constexpr int64_t kDictionaryPageSizeLimit = 1048576;
constexpr int64_t kMaxRowsPerPage = 20000;
// Gathers the Parquet writer's small writes into spool writes of up to about 1 MiB.
constexpr int64_t kSpoolBufferBytes = 1 << 20;

StorageError invariant(std::string message) { return StorageError::invariant(std::move(message)); }

// An eighth of a page, so that a page passes its limit by at most that
// much; never below 16 KiB, where pieces would only add calls.
uint64_t write_piece_bytes(const NodeSstWriterOptions& o) {
  // A page limit of 1048576 gives pieces of 131072 bytes; a limit of 65536 would give 8192 and is
  // raised to 16384.
  return std::max<uint64_t>(o.data_page_size_limit / 8, 16384);
}

// The cause an I/O error reports, without the "io error: " of its display.
std::string cause_of(const StorageError& e) {
  if (const auto* io = e.get_if<IoError>()) return io->message;
  return e.to_string();
}

parquet::Compression::type codec_of(NodeSstCompression::Codec codec) {
  using C = NodeSstCompression::Codec;
  switch (codec) {
    case C::Uncompressed: return parquet::Compression::UNCOMPRESSED;
    case C::Snappy: return parquet::Compression::SNAPPY;
    case C::Gzip: return parquet::Compression::GZIP;
    case C::Brotli: return parquet::Compression::BROTLI;
    case C::Lz4: return parquet::Compression::LZ4;
    case C::Zstd: return parquet::Compression::ZSTD;
  }
  return parquet::Compression::ZSTD;
}

int64_t as_i64(uint64_t v) {
  // Parquet takes signed sizes; UINT64_MAX becomes the largest int64 here, where a bare cast would
  // give -1.
  return static_cast<int64_t>(std::min<uint64_t>(v, std::numeric_limits<int64_t>::max()));
}

std::shared_ptr<parquet::WriterProperties> writer_properties(const NodeSstWriterOptions& o,
                                                             arrow::MemoryPool* pool) {
  parquet::WriterProperties::Builder b;
  b.memory_pool(pool);
  b.compression(codec_of(o.compression.codec));
  // These two codecs take no level, and Arrow refuses to create a Snappy codec with one.
  if (o.compression.codec != NodeSstCompression::Codec::Uncompressed &&
      o.compression.codec != NodeSstCompression::Codec::Snappy) {
    b.compression_level(o.compression.level);
  }
  // PLAIN is used for values once a column's dictionary outgrows its limit. The page index must
  // stay enabled, because page_table refuses a column chunk without an offset index. The row limit
  // is raised to at least 1, the same floor that write_batch_in_row_groups uses.
  b.enable_dictionary()
      ->encoding(parquet::Encoding::PLAIN)
      ->enable_statistics()
      // Readers prune on the chunk bounds; they must never be dropped for length.
      ->max_statistics_size(std::numeric_limits<size_t>::max())
      ->version(parquet::ParquetVersion::PARQUET_2_6)
      ->data_page_version(parquet::ParquetDataPageVersion::V2)
      ->data_pagesize(as_i64(o.data_page_size_limit))
      ->dictionary_pagesize_limit(kDictionaryPageSizeLimit)
      ->max_rows_per_page(kMaxRowsPerPage)
      ->write_batch_size(as_i64(o.write_batch_size))
      ->max_row_group_length(as_i64(std::max<uint64_t>(o.max_row_group_rows, 1)))
      ->enable_write_page_index()
      ->enable_page_checksum();
  return b.build();
}

Result<std::vector<uint8_t>, StorageError> read_spool(SpoolFile& spool, uint64_t at, uint64_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  // A read may return fewer bytes than asked, so the loop continues from got. Zero bytes before n
  // is reached means the file ended early; without that check the loop would not end. A request
  // for 0 bytes returns empty without reading.
  while (got < n) {
    auto r = spool.read_at(at + got, std::span<uint8_t>(out).subspan(got));
    if (!r) return unexpected(std::move(r).error());
    if (*r == 0) return unexpected(invariant("node SST spool: short read"));
    got += *r;
  }
  return out;
}

// The page check of the column chunks in [4, covered): cut at every chunk
// edge, dictionary page and data page (from the offset indexes the writer
// just wrote), each unit digested as stored.
Result<nodes::page_check::PageTable, StorageError> page_table(SpoolFile& spool,
                                                               const std::shared_ptr<parquet::FileMetaData>& metadata,
                                                               uint64_t covered) {
  const auto fail = [](std::string_view what) {
    return unexpected(invariant(str_cat("node SST page check: ", what)));
  };
  // Seeding both ends makes the units span the whole range, including any gap between chunks.
  // Without column chunks, covered is 4, the two collapse into one bound and the table has no
  // digests.
  std::vector<uint64_t> bounds{4, covered};
  auto listed = nodes::parquet_file::catching([&] {
    // The Arrow file owns its descriptor and closes it when dropped, so it gets a duplicate and
    // the spool's own stays open.
    const int fd = ::dup(spool.fd());
    if (fd < 0) throw parquet::ParquetException(std::strerror(errno));
    PARQUET_ASSIGN_OR_THROW(auto file, arrow::io::ReadableFile::Open(fd));
    // Handing over the metadata spares a second parse of the footer.
    auto reader = parquet::ParquetFileReader::Open(file, parquet::default_reader_properties(), metadata);
    std::shared_ptr<parquet::PageIndexReader> index = reader->GetPageIndexReader();
    const auto at = [&](int64_t offset) {
      // Checked before the cast, which would turn a negative offset into a huge unsigned one.
      if (offset < 0) throw parquet::ParquetException("negative page offset");
      bounds.push_back(static_cast<uint64_t>(offset));
    };
    for (int rg = 0; rg < metadata->num_row_groups(); ++rg) {
      auto group = metadata->RowGroup(rg);
      std::shared_ptr<parquet::RowGroupPageIndexReader> pages = index ? index->RowGroup(rg) : nullptr;
      for (int c = 0; c < group->num_columns(); ++c) {
        auto chunk = group->ColumnChunk(c);
        int64_t start = chunk->data_page_offset();
        // A dictionary page comes ahead of the data pages, so the chunk starts there when it has
        // one. An offset of 0 counts as no dictionary, since a page cannot lie in the leading
        // magic.
        if (chunk->has_dictionary_page() && chunk->dictionary_page_offset() > 0) {
          start = std::min(start, chunk->dictionary_page_offset());
          at(chunk->dictionary_page_offset());
        }
        at(start);
        at(start + chunk->total_compressed_size());
        std::shared_ptr<parquet::OffsetIndex> offsets = pages ? pages->GetOffsetIndex(c) : nullptr;
        // Without page locations the chunk could not be cut at its pages, so the file is refused
        // rather than given a coarser table.
        if (!offsets) throw parquet::ParquetException("a column chunk without an offset index");
        for (const parquet::PageLocation& p : offsets->page_locations()) at(p.offset);
      }
    }
  });
  if (!listed) return fail(listed.error().ToString());
  std::sort(bounds.begin(), bounds.end());
  // Many offsets occur twice: a first page starts where its chunk does, and a chunk may end where
  // the next begins. Chunks 4 to 300 and 300 to 900, with data pages at 4, 150 and 300, leave 4,
  // 150, 300, 900, which makes three units.
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  // The list is sorted, so testing its two ends covers the offsets between them.
  if (bounds.front() < 4 || bounds.back() > covered) return fail("a page outside the column chunks");
  nodes::page_check::PageTable table;
  table.digests.reserve(bounds.size() - 1);
  // Digest i belongs to the bytes from bounds[i] up to bounds[i + 1], so there is one digest fewer
  // than bounds. Units are read one at a time, which holds memory to the largest of them.
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    auto unit = read_spool(spool, bounds[i], bounds[i + 1] - bounds[i]);
    if (!unit) return fail(cause_of(unit.error()));
    table.digests.push_back(xxh3_64(*unit));
  }
  table.bounds = std::move(bounds);
  return table;
}

// Places the page check and the footer check before the footer: the
// footer and its trailer move back by the blocks' length; every offset
// they hold points before them.
Result<void, StorageError> add_checks(SpoolFile& spool, const std::shared_ptr<parquet::FileMetaData>& metadata) {
  const auto fail = [](std::string_view what) {
    return unexpected(invariant(str_cat("node SST footer check: ", what)));
  };
  auto length = spool.file_size();
  if (!length) return fail(cause_of(length.error()));
  uint64_t covered = 4;  // after the leading magic
  auto chunks = nodes::parquet_file::catching([&] {
    for (int rg = 0; rg < metadata->num_row_groups(); ++rg) {
      auto group = metadata->RowGroup(rg);
      for (int c = 0; c < group->num_columns(); ++c) {
        auto chunk = group->ColumnChunk(c);
        int64_t start = chunk->data_page_offset();
        if (chunk->has_dictionary_page() && chunk->dictionary_page_offset() > 0) {
          start = std::min(start, chunk->dictionary_page_offset());
        }
        // Takes the furthest end of any chunk, so the result does not depend on the order in which
        // chunks lie in the file.
        covered = std::max(covered, static_cast<uint64_t>(start + chunk->total_compressed_size()));
      }
    }
  });
  if (!chunks) return fail(chunks.error().ToString());
  // Keeps the unsigned subtraction in the next read from wrapping.
  if (*length < nodes::footer_check::kTrailerBytes) return fail("file shorter than its trailer");
  auto trailer = read_spool(spool, *length - nodes::footer_check::kTrailerBytes, nodes::footer_check::kTrailerBytes);
  if (!trailer) return fail(cause_of(trailer.error()));
  const std::optional<uint64_t> footer = nodes::footer_check::footer_start(*trailer, *length);
  // Also keeps *footer - covered below from wrapping. The bytes between the two are where Parquet
  // puts the page indexes.
  if (!footer || *footer < covered) return fail("footer does not follow the column chunks");
  const nodes::page_check::PageTable pages = KORVEL_TRY(page_table(spool, metadata, covered));
  auto between = read_spool(spool, covered, *footer - covered);
  if (!between) return fail(cause_of(between.error()));
  // The footer must be in memory before the write below, which starts at its old position and
  // overwrites it.
  auto tail = read_spool(spool, *footer, *length - *footer);
  if (!tail) return fail(cause_of(tail.error()));
  std::vector<uint8_t> moved = nodes::page_check::encode(pages);
  // The page check joins the bytes that the footer check is computed over, so the second block
  // covers the first.
  between->insert(between->end(), moved.begin(), moved.end());
  const std::vector<uint8_t> block = nodes::footer_check::encode(covered, *between, *tail);
  moved.insert(moved.end(), block.begin(), block.end());
  moved.insert(moved.end(), tail->begin(), tail->end());
  // With the footer at 1000, a file length of 1300, a page check of 80 bytes and a footer check of
  // 40, the blocks take 1000 to 1120 and the old tail lands at 1120 to 1420.
  if (auto written = spool.write_at(*footer, moved); !written) return fail(cause_of(written.error()));
  return {};
}

}  // namespace

NodeSstWriterOptions NodeSstWriterOptions::standard(uint64_t expected_rows) {
  NodeSstWriterOptions o;
  o.max_row_group_rows = nodes::row_group_rows();
  o.expected_rows = expected_rows;
  return o;
}

// Starts from standard, so only the compression level differs between the two.
NodeSstWriterOptions NodeSstWriterOptions::level_zero(uint64_t expected_rows) {
  NodeSstWriterOptions o = standard(expected_rows);
  o.compression.level = kLevelZeroZstdLevel;
  return o;
}

// Kept behind a pointer so that its address survives a move of NodeSstWriter: the Parquet writer
// holds the address of pool. Members are destroyed in reverse order, so the Parquet writer goes
// before its sink, and both go before the pool and the spool.
struct NodeSstWriter::State {
  LabelDef label;
  NodeSstWriterOptions options;
  std::shared_ptr<arrow::Schema> schema;
  SpoolFile spool;
  // Declared before the writer, so it goes after every buffer it lent.
  nodes::ReusePool pool;
  std::shared_ptr<arrow::io::OutputStream> sink;
  std::unique_ptr<parquet::arrow::FileWriter> parquet;
  BloomFilter bloom;
  nodes::SketchMap sketches;
  uint64_t row_count = 0;
  uint64_t tombstone_count = 0;
  // Starts at the largest value so that the first row lowers it; finish sets it to 0 when no row
  // came. schema_version_min works the same way.
  uint64_t min_lsn = std::numeric_limits<uint64_t>::max();
  uint64_t max_lsn = 0;
  uint64_t schema_version_min = std::numeric_limits<uint64_t>::max();
  uint64_t schema_version_max = 0;
  std::optional<NodeId> min_key;
  std::optional<NodeId> max_key;
  // Lives across batches, so the ordering rule also holds between the last row of one batch and
  // the first of the next.
  std::optional<NodeId> last_key;
  std::vector<NodeSstRow> rows;
  uint64_t batch_rows = 1;
  // Rows in the row group now being filled; write_batch_in_row_groups updates it and carries it
  // from batch to batch.
  uint64_t open_group_rows = 0;

  State(LabelDef l, const NodeSstWriterOptions& o, SpoolFile s)
      : label(std::move(l)), options(o), spool(std::move(s)), bloom(o.expected_rows, o.bloom_bits_per_key) {}

  Result<void, StorageError> check_and_fold(const arrow::RecordBatch& batch);
};

NodeSstWriter::NodeSstWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The move operations and destructor are defined here because unique_ptr needs the complete State
// to destroy it.
NodeSstWriter::NodeSstWriter(NodeSstWriter&&) noexcept = default;
NodeSstWriter& NodeSstWriter::operator=(NodeSstWriter&&) noexcept = default;
NodeSstWriter::~NodeSstWriter() = default;

// Rows placed here directly bypass the size check in append; they wait for write_batch, for an
// append that reaches the limit, or for finish.
std::vector<NodeSstRow>& NodeSstWriter::rows() { return state_->rows; }
uint64_t NodeSstWriter::batch_rows() const { return state_->batch_rows; }

Result<NodeSstWriter, StorageError> NodeSstWriter::create(const LabelDef& label,
                                                          const NodeSstWriterOptions& options,
                                                          uint64_t batch_rows) {
  // Names are checked before the spool is created, and they matter because prop_column_name puts
  // them into column names unescaped.
  for (const PropertyDefRepr& p : label.properties) {
    if (auto ok = validate_property_name(p.name); !ok) {
      return unexpected(invariant(str_cat("label '", label.name, "' contains invalid property '", p.name,
                                          "': ", ok.error().to_string())));
    }
  }
  std::shared_ptr<arrow::Schema> schema = nodes::node_sst_schema(label.properties);
  auto spool = SpoolFile::create();
  if (!spool) return unexpected(invariant("node SST spool create: " + cause_of(spool.error())));
  auto state = std::make_unique<State>(label, options, std::move(*spool));
  state->schema = schema;
  // The state must exist by now, as the properties and the writer keep the address of its pool.
  std::shared_ptr<parquet::WriterProperties> properties = writer_properties(options, &state->pool);

  const auto init_error = [](const std::string& text) {
    return unexpected(invariant("parquet writer init: " + text));
  };
  // The stream owns a duplicate, so the spool keeps its own descriptor for
  // the sync and the map after the stream is closed.
  const int fd = ::dup(state->spool.fd());
  if (fd < 0) return init_error(std::strerror(errno));
  auto raw = arrow::io::FileOutputStream::Open(fd);
  if (!raw.ok()) {
    ::close(fd);
    return init_error(raw.status().ToString());
  }
  auto buffered =
      arrow::io::BufferedOutputStream::Create(kSpoolBufferBytes, arrow::default_memory_pool(), *raw);
  if (!buffered.ok()) return init_error(buffered.status().ToString());
  state->sink = *buffered;
  // The list children keep the name "item" in the Parquet schema too:
  // readers restore list child names from the Parquet leaves, not from the
  // embedded Arrow schema.
  auto arrow_properties =
      parquet::ArrowWriterProperties::Builder().store_schema()->disable_compliant_nested_types()->build();
  auto writer = parquet::arrow::FileWriter::Open(*schema, &state->pool, state->sink,
                                                 properties, arrow_properties);
  if (!writer.ok()) return init_error(writer.status().ToString());
  state->parquet = std::move(*writer);

  for (const PropertyDefRepr& p : state->label.properties) {
    // Vectors and Json values get no sketch.
    using K = DataType::Kind;
    const K kind = p.data_type.kind;
    if (kind != K::FloatVector && kind != K::Int8Vector && kind != K::Json) {
      state->sketches.try_emplace(nodes::prop_column_name(p.name), kHllSstPrecision);
    }
  }
  // A size of 0 becomes 1, so a caller that sizes its batches by batch_rows() never gets 0.
  state->batch_rows = std::max<uint64_t>(batch_rows, 1);
  return NodeSstWriter(std::move(state));
}

Result<void, StorageError> NodeSstWriter::append(NodeSstRow row) {
  state_->rows.push_back(std::move(row));
  if (state_->rows.size() >= state_->batch_rows) return write_batch();
  return {};
}

// Enforces the row order and updates the totals in the same pass. Rows before a refused one have
// already been folded in, so after an error the totals no longer describe the file and the writer
// should be dropped.
Result<void, StorageError> NodeSstWriter::State::check_and_fold(const arrow::RecordBatch& batch) {
  const nodes::BatchSystemColumns columns = KORVEL_TRY(nodes::batch_system_columns(batch));
  const arrow::FixedSizeBinaryArray& id_array = *columns.node_id;
  const arrow::BooleanArray& tombstone_array = *columns.tombstone;
  const arrow::UInt64Array& lsn_array = *columns.lsn;
  const arrow::UInt64Array& version_array = *columns.schema_version;
  for (int64_t i = 0; i < batch.num_rows(); ++i) {
    if (id_array.IsNull(i)) return unexpected(invariant("node_id may not be null"));
    // Checked before from_bytes, which gets a bare pointer and no length.
    if (id_array.byte_width() != static_cast<int32_t>(nodes::kNodeIdWidth)) {
      return unexpected(invariant("node_id row length != 16"));
    }
    const NodeId id = NodeId::from_bytes(id_array.GetValue(i));
    // The order is strict: an id equal to the previous one is refused too, so a node has at most
    // one row in an SST.
    if (last_key && !(*last_key < id)) {
      return unexpected(invariant(str_cat("node SST rows must be sorted by node_id ascending; observed ",
                                          nodes::short_hex(id), " after ", nodes::short_hex(*last_key),
                                          " at row ", i)));
    }
    last_key = id;
    // Because ids only ascend, the first one is the minimum and the latest is the maximum; no
    // comparison is needed.
    if (!min_key) min_key = id;
    max_key = id;
    bloom.insert(id);
    if (tombstone_array.Value(i)) ++tombstone_count;
    min_lsn = std::min(min_lsn, lsn_array.Value(i));
    max_lsn = std::max(max_lsn, lsn_array.Value(i));
    schema_version_min = std::min(schema_version_min, version_array.Value(i));
    schema_version_max = std::max(schema_version_max, version_array.Value(i));
    ++row_count;
  }
  // Runs after the loop so that a batch refused for its ids adds nothing to the sketches.
  hll::add_column_values(label.properties, sketches, batch);
  return {};
}

Result<void, StorageError> NodeSstWriter::write_batch() {
  State& s = *state_;
  // An empty buffer is a no-op, which lets finish call this unconditionally.
  if (s.rows.empty()) return {};
  std::shared_ptr<arrow::RecordBatch> batch =
      KORVEL_TRY(flush::build_node_batch(s.schema, s.label.properties, s.rows));
  KORVEL_TRY(write_arrow_batch(*batch));
  // Cleared only after a successful write.
  s.rows.clear();
  return {};
}

Result<void, StorageError> NodeSstWriter::write_arrow_batch(const arrow::RecordBatch& batch) {
  State& s = *state_;
  if (!nodes::same_schema(*batch.schema(), *s.schema)) {
    return unexpected(invariant(str_cat("node SST batch schema mismatch: expected ", s.schema->ToString(true),
                                        ", got ", batch.schema()->ToString(true))));
  }
  // Comes before the Parquet write, so rows out of order do not reach the file.
  KORVEL_TRY(s.check_and_fold(batch));
  auto written = nodes::parquet_file::catching([&] {
    return nodes::write_batch_in_row_groups(*s.parquet, batch, s.options.max_row_group_rows,
                                            s.open_group_rows, write_piece_bytes(s.options));
  });
  // Failures arrive as a thrown exception or as a returned status; both are brought into one
  // status here.
  const arrow::Status st = written ? *written : written.error();
  if (!st.ok()) return unexpected(nodes::parquet_write_error(st));
  // The spool is the object to be.
  s.spool.write_behind_written();
  return {};
}

Result<NodeSstOutput, StorageError> NodeSstWriter::finish() && {
  KORVEL_TRY(write_batch());
  State& s = *state_;
  // Without rows the minima still hold their starting value, the largest uint64, which would read
  // as a real lsn or version.
  if (s.row_count == 0) {
    s.min_lsn = 0;
    s.schema_version_min = 0;
  }
  // Parquet closes first because its footer still goes through the sink; closing the sink then
  // pushes the buffered bytes into the spool file.
  auto close = nodes::parquet_file::catching([&] {
    arrow::Status st = s.parquet->Close();
    return st.ok() ? s.sink->Close() : st;
  });
  const arrow::Status closed = close ? *close : close.error();
  if (!closed.ok()) return unexpected(invariant("parquet close: " + closed.ToString()));
  // Taken after Close, when the metadata is complete, and before the writer is released.
  std::shared_ptr<parquet::FileMetaData> metadata = s.parquet->metadata();
  s.parquet.reset();
  s.sink.reset();
  // Reads and rewrites the spool through its own descriptor, so the buffered stream must be closed
  // by now. It also has to precede the sync, which then covers the added blocks.
  KORVEL_TRY(add_checks(s.spool, metadata));

  if (auto synced = s.spool.sync(); !synced) {
    return unexpected(invariant("node SST spool sync: " + cause_of(synced.error())));
  }
  // Measured only now, since the check blocks made the file longer.
  auto length = s.spool.file_size();
  if (!length) return unexpected(invariant("node SST spool metadata: " + cause_of(length.error())));
  if (*length == 0) return unexpected(invariant("parquet close produced an empty node SST spool"));
  // The map keeps the spool, so a local store can name it instead of copying.
  auto bytes = map_file_read_only(std::move(s.spool).release(), *length);
  if (!bytes) return unexpected(invariant("node SST spool mmap: " + bytes.error().message));
  if (bytes->size() != *length) {
    return unexpected(invariant("node SST mmap length disagrees with spool metadata"));
  }

  NodeSstOutput out;
  // Reads the footer back from the mapped bytes, so the statistics describe the file as it will be
  // read, and a footer that does not parse fails here.
  out.property_stats = KORVEL_TRY(nodes::collect_sst_stats(s.label.properties, *bytes, s.sketches));
  out.row_count = s.row_count;
  out.tombstone_count = s.tombstone_count;
  // An SST without rows reports a default NodeId for both keys; row_count tells that case apart.
  out.min_key = s.min_key.value_or(NodeId{});
  out.max_key = s.max_key.value_or(NodeId{});
  out.min_lsn = s.min_lsn;
  out.max_lsn = s.max_lsn;
  out.schema_version_min = s.schema_version_min;
  out.schema_version_max = s.schema_version_max;
  // A file below the threshold is returned without the filter. The size has to be read before the
  // bytes are moved out on the next line.
  if (bytes->size() >= kNodeSstBloomMinBytes) out.bloom = std::move(s.bloom);
  out.bytes = std::move(*bytes);
  // Ends the life of s as well, so nothing may use it past this point.
  state_.reset();
  return out;
}

namespace nodes {

// Finds the system columns by name and checks each type id before its unchecked cast. The returned
// pointers are borrowed from the batch and must not outlive it.
Result<BatchSystemColumns, StorageError> batch_system_columns(const arrow::RecordBatch& batch) {
  const auto column = [&](std::string_view name) -> const arrow::Array* {
    const arrow::Schema& s = *batch.schema();
    for (int i = 0; i < s.num_fields(); ++i) {
      if (s.field(i)->name() == name) return batch.column(i).get();
    }
    return nullptr;
  };
  BatchSystemColumns out;
  const arrow::Array* ids = column(kNodeIdColumn);
  if (ids == nullptr) return unexpected(invariant("missing node_id column"));
  // The type id says nothing about the width of the ids; check_and_fold tests that separately.
  if (ids->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
    return unexpected(invariant("node_id column has wrong array type"));
  }
  out.node_id = static_cast<const arrow::FixedSizeBinaryArray*>(ids);
  const arrow::Array* tombstones = column(kTombstoneColumn);
  if (tombstones == nullptr) return unexpected(invariant("missing tombstone column"));
  if (tombstones->type_id() != arrow::Type::BOOL) {
    return unexpected(invariant("tombstone column has wrong array type"));
  }
  out.tombstone = static_cast<const arrow::BooleanArray*>(tombstones);
  const arrow::Array* lsns = column(kLsnColumn);
  if (lsns == nullptr) return unexpected(invariant("missing lsn column"));
  if (lsns->type_id() != arrow::Type::UINT64) return unexpected(invariant("lsn column has wrong array type"));
  out.lsn = static_cast<const arrow::UInt64Array*>(lsns);
  const arrow::Array* versions = column(kSchemaVersionColumn);
  if (versions == nullptr) return unexpected(invariant("missing __schema_version column"));
  if (versions->type_id() != arrow::Type::UINT64) {
    return unexpected(invariant("__schema_version column has wrong array type"));
  }
  out.schema_version = static_cast<const arrow::UInt64Array*>(versions);
  return out;
}

// Sizes a piece by the widest column, since each column fills its own pages and the widest reaches
// the page limit first.
uint64_t rows_per_write(const arrow::RecordBatch& batch, uint64_t piece_bytes) {
  const auto n = static_cast<uint64_t>(batch.num_rows());
  uint64_t widest = 0;
  for (const std::shared_ptr<arrow::Array>& column : batch.columns()) {
    // Counts only the part of the buffers that the array refers to, so a slice is not charged for
    // its parent. If that fails, the total buffer size stands in, which can only make pieces
    // smaller.
    const arrow::Result<int64_t> bytes = arrow::util::ReferencedBufferSize(*column);
    widest = std::max<uint64_t>(widest, bytes.ok() ? static_cast<uint64_t>(*bytes)
                                                   : static_cast<uint64_t>(arrow::util::TotalBufferSize(*column)));
  }
  // An empty batch gives 1, so the result is never 0 and a caller stepping by it moves ahead.
  if (n == 0 || widest <= piece_bytes) return std::max<uint64_t>(n, 1);
  // n * piece_bytes / widest, without overflow for any realistic batch.
  const long double rows = static_cast<long double>(n) * piece_bytes / static_cast<long double>(widest);
  // With 10000 rows, a widest column of 1000000 bytes and pieces of 131072, the quotient 1310.72
  // becomes 1310 rows. The lower limit of 1 covers rows that are each larger than a piece.
  return std::clamp<uint64_t>(static_cast<uint64_t>(rows), 1, n);
}

arrow::Status write_batch_in_row_groups(parquet::arrow::FileWriter& writer, const arrow::RecordBatch& batch,
                                        uint64_t max_rows, uint64_t& open_rows, uint64_t piece_bytes) {
  const uint64_t limit = std::max<uint64_t>(max_rows, 1);
  const uint64_t n = static_cast<uint64_t>(batch.num_rows());
  const uint64_t piece = rows_per_write(batch, piece_bytes);
  uint64_t offset = 0;
  while (offset < n) {
    // A new group is opened only when rows are left to write, so a group that fills up exactly is
    // not followed by an empty one. For the first batch open_rows is 0, and WriteRecordBatch opens
    // the first group itself.
    if (open_rows >= limit) {
      ARROW_RETURN_NOT_OK(writer.NewBufferedRowGroup());
      open_rows = 0;
    }
    // With a limit of 100, 70 rows open, 50 to write and pieces of 40, the first take is 30 and
    // fills the group; the second is 20 and starts the next one, leaving open_rows at 20.
    const uint64_t take = std::min({limit - open_rows, n - offset, piece});
    // A batch that fits in one piece is written as it is, without making a slice.
    const std::shared_ptr<arrow::RecordBatch> part =
        offset == 0 && take == n
            ? nullptr
            : batch.Slice(static_cast<int64_t>(offset), static_cast<int64_t>(take));
    ARROW_RETURN_NOT_OK(writer.WriteRecordBatch(part ? *part : batch));
    // Advanced only after the write succeeded, so a failed piece is not counted.
    open_rows += take;
    offset += take;
  }
  return arrow::Status::OK();
}

StorageError parquet_write_error(const arrow::Status& status) {
  return StorageError::invariant("parquet write: " + status.ToString());
}

}  // namespace nodes
}  // namespace korvel
