#include "korvel/load/parquet_loader.h"

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <fcntl.h>
#include <parquet/arrow/reader.h>
#include <parquet/exception.h>
#include <parquet/file_reader.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>
#include <system_error>

#include "korvel/core/node_id.h"
#include "korvel/core/parallel_parts.h"
#include "korvel/core/read_context.h"
#include "korvel/core/str_cat.h"
#include "korvel/core/utf8.h"
#include "korvel/query/write/merge_staging.h"
#include "korvel/storage/flush/side_task.h"
#include "korvel/storage/session/writer_session.h"
#include "korvel/storage/sst/nodes/parquet_file.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel::parquet_loader {

namespace {

using nodes::parquet_file::catching;

StorageError failure(std::string message) { return StorageError::invariant(std::move(message)); }

std::string status_text(const arrow::Status& st) { return st.ToString(); }

// The reader over the file, open and ready to hand out record batches.
struct OpenReader {
  std::unique_ptr<parquet::arrow::FileReader> file;
  std::unique_ptr<arrow::RecordBatchReader> batches;
  int64_t rows = 0;  // as the footer claims
};

bool stopped(const ReadContext* ctx) { return ReadContext::check(ctx) != ReadContext::Status::Ok; }

StorageError cancelled() { return failure(kLoadCancelled); }

Result<OpenReader, StorageError> open_reader(const std::string& path, uint64_t commit_every,
                                             const ReadContext* ctx) {
  // The system would stop reading the name at a NUL and open another file.
  if (path.find('\0') != std::string::npos) {
    return unexpected(failure(str_cat("open parquet file ", path, ": ",
                                      std::system_category().message(EINVAL))));
  }
  // A signal cuts a blocked open short (a FIFO, a slow mount): the caller's
  // context says whether that was a stop or the open goes on.
  int fd = -1;
  int error = 0;
  for (;;) {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    error = fd < 0 ? errno : 0;
    if (error != EINTR) break;
    if (stopped(ctx)) return unexpected(cancelled());
  }
  if (fd < 0) {
    return unexpected(failure(str_cat("open parquet file ", path, ": ",
                                      std::system_category().message(error))));
  }
  // The input's chunks and arrays come from the system allocator, which
  // hands freed blocks out again; Arrow's default pool returns them to the
  // kernel, and every chunk of a large file was then faulted in and zeroed
  // afresh.
  arrow::MemoryPool* pool = arrow::system_memory_pool();
  auto handle = arrow::io::ReadableFile::Open(fd, pool);
  if (!handle.ok()) {
    ::close(fd);
    return unexpected(failure(str_cat("open parquet file ", path, ": ", status_text(handle.status()))));
  }
  OpenReader out;
  auto opened = catching([&]() -> arrow::Status {
    parquet::arrow::FileReaderBuilder builder;
    ARROW_RETURN_NOT_OK(builder.Open(*handle, parquet::ReaderProperties(pool)));
    const int64_t rows = builder.raw_reader()->metadata()->num_rows();
    out.rows = rows;
    int64_t batch = static_cast<int64_t>(batch_size_for(commit_every));
    if (rows > 0) batch = std::min(batch, rows);
    parquet::ArrowReaderProperties props;
    props.set_batch_size(batch);
    props.set_use_threads(false);
    builder.properties(props);
    builder.memory_pool(pool);
    return builder.Build(&out.file);
  });
  if (!opened) return unexpected(failure("open parquet reader: " + status_text(opened.error())));
  if (!opened->ok()) return unexpected(failure("open parquet reader: " + status_text(*opened)));
  auto built = catching([&] { return out.file->GetRecordBatchReader(); });
  if (!built) return unexpected(failure("build parquet reader: " + status_text(built.error())));
  if (!built->ok()) return unexpected(failure("build parquet reader: " + status_text(built->status())));
  out.batches = std::move(*built).MoveValueUnsafe();
  return out;
}

// The next batch, or null at the end of the file. Batches are checked
// structurally, so a damaged file can never hand out arrays shorter than
// they claim.
Result<std::shared_ptr<arrow::RecordBatch>, StorageError> next_batch(OpenReader& reader) {
  std::shared_ptr<arrow::RecordBatch> batch;
  auto st = catching([&] {
    ARROW_RETURN_NOT_OK(reader.batches->ReadNext(&batch));
    if (batch != nullptr) ARROW_RETURN_NOT_OK(batch->Validate());
    return arrow::Status::OK();
  });
  if (!st) return unexpected(failure("read parquet batch: " + status_text(st.error())));
  if (!st->ok()) return unexpected(failure("read parquet batch: " + status_text(*st)));
  return batch;
}

NodeId id_at(const arrow::FixedSizeBinaryArray& array, int64_t row) {
  return NodeId::from_bytes(array.GetValue(row));
}

// The column named in a message; a name that is not UTF-8 cannot be shown
// as it is.
std::string shown(std::string_view name) { return utf8::lossy(name); }

Result<PropertyValue, StorageError> fixed_size_list_value(const std::string& name,
                                                          const arrow::FixedSizeListArray& list,
                                                          int64_t row) {
  const auto& type = static_cast<const arrow::FixedSizeListType&>(*list.type());
  if (type.value_type()->id() != arrow::Type::FLOAT) {
    return unexpected(failure(str_cat("column '", shown(name), "' FixedSizeList element must be Float32, got ",
                                      type.value_type()->ToString())));
  }
  const auto* values = dynamic_cast<const arrow::FloatArray*>(list.values().get());
  if (values == nullptr) {
    return unexpected(failure(str_cat("column '", shown(name), "' FixedSizeList values must be Float32")));
  }
  const int64_t start = list.value_offset(row);
  const int64_t n = list.value_length(row);
  if (start < 0 || n < 0 || start + n > values->length()) {
    return unexpected(failure(str_cat("column '", shown(name), "' FixedSizeList values are shorter than the list")));
  }
  std::vector<float> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = start; i < start + n; ++i) {
    // A null element has no value to store.
    if (values->IsNull(i)) {
      return unexpected(failure(str_cat("column '", shown(name), "' FixedSizeList element is null")));
    }
    out.push_back(values->Value(i));
  }
  return PropertyValue(std::move(out));
}

Result<PropertyValue, StorageError> cell_value(const std::string& name, const arrow::Array& array,
                                               int64_t row) {
  using arrow::Type;
  switch (array.type_id()) {
    case Type::BOOL:
      return PropertyValue(static_cast<const arrow::BooleanArray&>(array).Value(row));
    case Type::INT8:
      return PropertyValue(int64_t{static_cast<const arrow::Int8Array&>(array).Value(row)});
    case Type::INT16:
      return PropertyValue(int64_t{static_cast<const arrow::Int16Array&>(array).Value(row)});
    case Type::INT32:
      return PropertyValue(int64_t{static_cast<const arrow::Int32Array&>(array).Value(row)});
    case Type::INT64:
      return PropertyValue(int64_t{static_cast<const arrow::Int64Array&>(array).Value(row)});
    case Type::UINT8:
      return PropertyValue(int64_t{static_cast<const arrow::UInt8Array&>(array).Value(row)});
    case Type::UINT16:
      return PropertyValue(int64_t{static_cast<const arrow::UInt16Array&>(array).Value(row)});
    case Type::UINT32:
      return PropertyValue(int64_t{static_cast<const arrow::UInt32Array&>(array).Value(row)});
    case Type::FLOAT:
      return PropertyValue(double{static_cast<const arrow::FloatArray&>(array).Value(row)});
    case Type::DOUBLE:
      return PropertyValue(static_cast<const arrow::DoubleArray&>(array).Value(row));
    case Type::TIMESTAMP: {
      const auto& type = static_cast<const arrow::TimestampType&>(*array.type());
      if (type.unit() != arrow::TimeUnit::MICRO) break;
      return PropertyValue(int64_t{static_cast<const arrow::TimestampArray&>(array).Value(row)});
    }
    case Type::DATE32:
      return PropertyValue(int64_t{static_cast<const arrow::Date32Array&>(array).Value(row)});
    case Type::STRING:
      return PropertyValue(std::string(static_cast<const arrow::StringArray&>(array).GetView(row)));
    case Type::LARGE_STRING:
      return PropertyValue(std::string(static_cast<const arrow::LargeStringArray&>(array).GetView(row)));
    case Type::BINARY: {
      auto v = static_cast<const arrow::BinaryArray&>(array).GetView(row);
      return PropertyValue(std::vector<uint8_t>(v.begin(), v.end()));
    }
    case Type::LARGE_BINARY: {
      auto v = static_cast<const arrow::LargeBinaryArray&>(array).GetView(row);
      return PropertyValue(std::vector<uint8_t>(v.begin(), v.end()));
    }
    case Type::FIXED_SIZE_LIST:
      return fixed_size_list_value(name, static_cast<const arrow::FixedSizeListArray&>(array), row);
    default:
      break;
  }
  return unexpected(failure(str_cat("column '", shown(name), "': unsupported Arrow type ", array.type()->ToString())));
}

// What the caller of a row stager sees: a breached uniqueness rule is a
// precondition of the load, anything else the storage error it was.
StorageError row_failure(QueryError e) {
  if (const auto* v = e.get_if<QueryError::ConstraintViolation>()) {
    return StorageError::precondition(v->message);
  }
  if (const auto* s = e.get_if<StorageError>()) return *s;
  return StorageError::invariant(e.to_string());
}

// Rows of one record batch are converted and serialised on several threads
// (no session state is touched there), then staged one by one in row order,
// so LSNs, errors and everything staged are as a row-at-a-time load makes
// them.
constexpr int64_t kRowsPerEncoder = 1024;
constexpr size_t kMaxEncoders = 8;

// Runs fn(begin, end) over contiguous slices of [0, n) on up to
// kMaxEncoders threads; an exception is thrown again once all have joined.
template <class Fn>
void for_slices(int64_t n, Fn&& fn) {
  const size_t parts = std::min(parts_for(static_cast<uint64_t>(std::max<int64_t>(n, 0)), kRowsPerEncoder),
                                kMaxEncoders);
  run_parts(parts, [&](size_t part) {
    fn(n * static_cast<int64_t>(part) / static_cast<int64_t>(parts),
       n * static_cast<int64_t>(part + 1) / static_cast<int64_t>(parts));
  });
}

// One row converted and serialised ahead of staging; a conversion failure
// ends the slice there, since the load ends at that row anyway.
struct EncodedNodeRow {
  std::optional<StorageError> conversion;
  NodeWriteRecord record;
  Result<WriterSession::EncodedEntry, StorageError> entry = WriterSession::EncodedEntry();
};

// Room per entry beyond the first entry's size in a slice's shared block:
// property values of a column differ a little in length.
constexpr size_t kEntrySlackBytes = 8;

// Encodes a slice's rows into one shared block: a million rows are then a
// few hundred allocations instead of two million, and are freed as few. Its
// size is guessed from the slice's first entry; what does not fit gets its
// own. `encode`(block) returns the row's entry, or null when it has none.
template <class Encode>
void encode_into_blocks(int64_t begin, int64_t end, Encode&& encode) {
  std::shared_ptr<std::string> block;
  for (int64_t i = begin; i < end; ++i) {
    const auto* entry = encode(i, block);
    if (entry == nullptr) return;
    if (block == nullptr && *entry) {
      block = std::make_shared<std::string>();
      block->reserve(static_cast<size_t>(end - i - 1) * ((*entry)->size + kEntrySlackBytes));
    }
  }
}

// The load body shared by both kinds of file. `context`() is read on the
// loading thread when a batch is sent ahead; `prepare`(batch, context,
// spent) checks and converts a batch without touching the session (reusing
// what a batch staged before left in `spent`), so the next
// batches are read and prepared on helper threads while this one is staged;
// `stage`(batch, prepared, staged) stages it, preparing it again itself when
// it was not prepared ahead or the context has changed since.
template <class Prep, class Context, class Prepare, class Stage>
Result<uint64_t, StorageError> load(WriterSession& session, const std::string& path,
                                    uint64_t commit_every, const ReadContext* ctx, Context&& context,
                                    Prepare&& prepare, Stage&& stage) {
  OpenReader reader = KORVEL_TRY(open_reader(path, commit_every, ctx));
  using Ctx = std::invoke_result_t<Context&>;
  using Read = Result<std::shared_ptr<arrow::RecordBatch>, StorageError>;
  struct Ahead {
    Read batch = nullptr;
    std::optional<Prep> prep;
  };
  // The batches after the one being staged are each read and prepared by a
  // task of their own. Preparing one batch leaves cores idle at its ends
  // (its slices start and finish apart), and a batch's read and preparation
  // together take about three times its staging, so six are under way at
  // once: the reads, one after another, then set the pace.
  // Reads take turns in file order, one at a time; after the end or a
  // failure nothing more is read. A task also frees what an earlier staged
  // batch left (property maps made on other threads: freeing them on this
  // thread took two thirds of the staging).
  constexpr size_t kAheadBatches = 6;
  struct Turns {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t next = 0;
    bool ended = false;
  } turns;
  auto read_in_turn = [&reader, &turns](uint64_t turn) -> Read {
    std::unique_lock lk(turns.mu);
    turns.cv.wait(lk, [&] { return turns.next == turn; });
    // The turn passes on however this one ends, or the later ones would
    // wait for it forever; a read that threw ends the reading.
    struct Pass {
      Turns& t;
      bool read = false;
      ~Pass() {
        if (!read) t.ended = true;
        ++t.next;
        t.cv.notify_all();
      }
    } pass{turns};
    Read read = nullptr;
    if (!turns.ended) {
      read = next_batch(reader);
      turns.ended = !read || *read == nullptr;
    }
    pass.read = true;
    return read;
  };
  auto ahead_of = [&read_in_turn, &prepare](uint64_t turn, Ctx c, std::optional<Prep> spent) {
    return [&read_in_turn, &prepare, turn, c = std::move(c), spent = std::move(spent)]() mutable {
      Ahead a;
      a.batch = read_in_turn(turn);
      if (a.batch && *a.batch && c) a.prep.emplace(prepare(**a.batch, *c, std::move(spent)));
      spent.reset();
      return a;
    };
  };
  using Task = decltype(ahead_of(0, context(), std::nullopt));
  // In file order; joined, whatever is left, before the reader goes.
  std::deque<std::variant<flush::SideTask<Task>, Ahead>> in_flight;
  uint64_t sent = 0;
  auto send = [&](std::optional<Prep> spent) {
    Task task = ahead_of(sent++, context(), std::move(spent));
    try {
      in_flight.emplace_back(std::in_place_index<0>, std::move(task));
    } catch (const std::system_error&) {
      // No thread to be had: this one is read and prepared here, once the
      // reads before it are done. Moved from, the task still holds its turn
      // and context; only what it was to free went with the failed start.
      in_flight.emplace_back(std::in_place_index<1>, task());
    }
  };
  auto take = [&in_flight]() {
    Ahead a = in_flight.front().index() == 0 ? std::get<0>(in_flight.front()).get()
                                             : std::move(std::get<1>(in_flight.front()));
    in_flight.pop_front();
    return a;
  };
  for (size_t i = 0; i < kAheadBatches; ++i) send(std::nullopt);
  uint64_t staged = 0;
  uint64_t since_commit = 0;
  for (;;) {
    Ahead current = take();
    std::shared_ptr<arrow::RecordBatch> batch = KORVEL_TRY(std::move(current.batch));
    if (batch == nullptr) return staged;
    if (stopped(ctx)) return unexpected(cancelled());
    if (since_commit == 0) {
      // The rows up to the next commit, as far as the footer tells.
      const uint64_t left = reader.rows > 0 ? static_cast<uint64_t>(reader.rows) - std::min<uint64_t>(staged, static_cast<uint64_t>(reader.rows)) : 0;
      session.reserve_staging(commit_every == 0 ? left : std::min(left, commit_every));
    }
    KORVEL_TRY(stage(*batch, current.prep, staged));
    send(std::move(current.prep));
    since_commit += static_cast<uint64_t>(batch->num_rows());
    // commit_every 0 wraps to the largest value: no commit ever runs.
    if (commit_every - 1 < since_commit) {
      KORVEL_TRY(session.commit_batch());
      since_commit = 0;
    }
  }
}

// A node batch checked and converted for the fast path under one label id.
struct NodePrep {
  RequiredColumn id;
  std::vector<PropertyColumn> properties;
  uint32_t label_id = 0;
  std::vector<EncodedNodeRow> rows;
};

// The row list of a spent batch's preparation, emptied. Refilled, its
// room costs no page faults; a new list of a few megabytes for every batch
// is mapped afresh each time, as the allocator hands such blocks back.
template <class Prep>
auto emptied_rows(std::optional<Result<Prep, StorageError>> spent) {
  decltype(Prep::rows) rows;
  if (spent && *spent) {
    rows = std::move((*spent)->rows);
    rows.clear();
  }
  return rows;
}

Result<NodePrep, StorageError> prepare_nodes(const arrow::RecordBatch& batch, std::optional<uint32_t> label_id,
                                             std::vector<EncodedNodeRow> room = {}) {
  NodePrep p;
  p.id = KORVEL_TRY(require_column(batch, "node_id"));
  const int required[] = {p.id.index};
  p.properties = KORVEL_TRY(check_engine_columns(batch.schema()->fields(), required));
  if (!label_id) return p;
  p.label_id = *label_id;
  const auto& columns = batch.columns();
  const bool nullable_ids = p.id.array->null_count() > 0;
  const int64_t n = batch.num_rows();
  p.rows = std::move(room);
  p.rows.resize(static_cast<size_t>(n));
  static const Result<WriterSession::EncodedEntry, StorageError> kNone = WriterSession::EncodedEntry();
  for_slices(n, [&](int64_t begin, int64_t end) {
    encode_into_blocks(begin, end, [&](int64_t i, const std::shared_ptr<std::string>& block)
                                       -> const Result<WriterSession::EncodedEntry, StorageError>* {
      EncodedNodeRow& row = p.rows[static_cast<size_t>(i)];
      if (nullable_ids && p.id.array->IsNull(i)) return &kNone;
      auto map = arrow_value_to_property(columns, p.properties, i);
      if (!map) {
        row.conversion = std::move(map).error();
        return nullptr;
      }
      row.record = NodeWriteRecord{std::move(*map), 1, {*label_id}};
      row.entry = WriterSession::encode_node_entry(id_at(*p.id.array, i), row.record, block);
      return &row.entry;
    });
  });
  return p;
}

// One edge row converted and encoded as a whole WAL entry ahead of staging.
struct EncodedEdgeRow {
  std::optional<StorageError> conversion;
  Result<WriterSession::EncodedEntry, StorageError> entry = WriterSession::EncodedEntry();
};

// An edge batch checked and converted.
struct EdgePrep {
  RequiredColumn src;
  RequiredColumn dst;
  std::vector<EncodedEdgeRow> rows;
};

Result<EdgePrep, StorageError> prepare_edges(const arrow::RecordBatch& batch, std::string_view edge_type,
                                             std::vector<EncodedEdgeRow> room = {}) {
  EdgePrep p;
  p.rows = std::move(room);
  p.src = KORVEL_TRY(require_column(batch, "src"));
  p.dst = KORVEL_TRY(require_column(batch, "dst"));
  const int required[] = {p.src.index, p.dst.index};
  auto properties = KORVEL_TRY(check_engine_columns(batch.schema()->fields(), required));
  const auto& columns = batch.columns();
  const bool nullable = p.src.array->null_count() > 0 || p.dst.array->null_count() > 0;
  const int64_t n = batch.num_rows();
  p.rows.resize(static_cast<size_t>(n));
  static const Result<WriterSession::EncodedEntry, StorageError> kNone = WriterSession::EncodedEntry();
  for_slices(n, [&](int64_t begin, int64_t end) {
    encode_into_blocks(begin, end, [&](int64_t i, const std::shared_ptr<std::string>& block)
                                       -> const Result<WriterSession::EncodedEntry, StorageError>* {
      EncodedEdgeRow& row = p.rows[static_cast<size_t>(i)];
      if (nullable && (p.src.array->IsNull(i) || p.dst.array->IsNull(i))) return &kNone;
      auto map = arrow_value_to_property(columns, properties, i);
      if (!map) {
        row.conversion = std::move(map).error();
        return nullptr;
      }
      row.entry = WriterSession::encode_edge_entry(edge_type, id_at(*p.src.array, i), id_at(*p.dst.array, i),
                                                   EdgeWriteRecord{std::move(*map), 1}, block);
      return &row.entry;
    });
  });
  return p;
}

}  // namespace

uint64_t batch_size_for(uint64_t commit_every) {
  return commit_every >= 1 && commit_every <= kMaxBatchRows ? commit_every : kMaxBatchRows;
}

Result<RequiredColumn, StorageError> require_column(const arrow::RecordBatch& batch,
                                                    std::string_view name) {
  const auto& fields = batch.schema()->fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i]->name() != name) continue;
    std::shared_ptr<arrow::Array> column = batch.column(static_cast<int>(i));
    if (column->type_id() != arrow::Type::FIXED_SIZE_BINARY) {
      return unexpected(failure(str_cat("'", name, "' column must be FixedSizeBinary(16), got ",
                                        column->type()->ToString())));
    }
    auto array = std::static_pointer_cast<arrow::FixedSizeBinaryArray>(column);
    if (array->byte_width() != 16) {
      return unexpected(
          failure(str_cat("'", name, "' FixedSizeBinary width must be 16, got ", array->byte_width())));
    }
    return RequiredColumn{static_cast<int>(i), std::move(array)};
  }
  return unexpected(failure(str_cat("parquet schema is missing required '", name, "' column")));
}

Result<std::vector<PropertyColumn>, StorageError> check_engine_columns(
    std::span<const std::shared_ptr<arrow::Field>> fields, std::span<const int> required) {
  std::vector<PropertyColumn> out;
  for (size_t i = 0; i < fields.size(); ++i) {
    const int index = static_cast<int>(i);
    if (std::find(required.begin(), required.end(), index) != required.end()) continue;
    const std::string& name = fields[i]->name();
    if (name == "lsn" || name == "tombstone") {
      return unexpected(failure(str_cat("parquet column '", name, "' collides with engine-managed column")));
    }
    // Property names are stored as UTF-8 text.
    if (!utf8::is_valid(name)) {
      return unexpected(failure(str_cat("parquet column '", shown(name), "' name is not valid UTF-8")));
    }
    // Columns of one name would make one property, whose later values would
    // silently replace the earlier ones.
    const auto same_name = [&](const std::shared_ptr<arrow::Field>& f) { return f->name() == name; };
    if (std::count_if(fields.begin(), fields.end(), same_name) > 1) {
      return unexpected(failure(str_cat("parquet column '", name, "' appears more than once")));
    }
    out.emplace_back(index, name);
  }
  return out;
}

Result<PropertyMap, StorageError> arrow_value_to_property(
    std::span<const std::shared_ptr<arrow::Array>> columns, std::span<const PropertyColumn> properties,
    int64_t row) {
  PropertyMap map;
  for (const auto& [index, name] : properties) {
    const arrow::Array& array = *columns[static_cast<size_t>(index)];
    if (array.IsNull(row)) continue;
    map.insert_or_assign(name, KORVEL_TRY(cell_value(name, array, row)));
  }
  return map;
}

Result<uint64_t, StorageError> load_parquet_nodes(WriterSession& session, std::string_view label,
                                                  const std::string& path, uint64_t commit_every,
                                                  const ReadContext* ctx) {
  writer::NodeRowStager stager(session, std::string(label), 1);
  // The label id rows are serialised under ahead of staging, when no
  // uniqueness rule checks them one by one. A label not yet in the
  // dictionary gets the next id when its first row interns it; should it get
  // another, the row is encoded again as it is staged.
  auto fast_label = [&]() -> std::optional<uint32_t> {
    if (stager.checks_uniqueness()) return std::nullopt;
    const LabelDict& dict = session.label_dict();
    return dict.id_of(label).value_or(static_cast<uint32_t>(dict.names().size()));
  };
  using Prepared = Result<NodePrep, StorageError>;
  auto context = [&] { return std::optional<std::optional<uint32_t>>(fast_label()); };
  return load<Prepared>(
      session, path, commit_every, ctx, context,
      [](const arrow::RecordBatch& batch, std::optional<uint32_t> label_id, std::optional<Prepared> spent) {
        return prepare_nodes(batch, label_id, emptied_rows(std::move(spent)));
      },
      [&](const arrow::RecordBatch& batch, std::optional<Prepared>& prepared,
          uint64_t& staged) -> Result<void, StorageError> {
    const std::optional<uint32_t> label_id = fast_label();
    if (!prepared) prepared.emplace(prepare_nodes(batch, label_id));
    if (!*prepared) return unexpected(std::move(*prepared).error());
    if (label_id && ((*prepared)->label_id != *label_id || (*prepared)->rows.size() != static_cast<size_t>(batch.num_rows()))) {
      prepared.emplace(prepare_nodes(batch, label_id));
      if (!*prepared) return unexpected(std::move(*prepared).error());
    }
    NodePrep& p = **prepared;
    const auto& columns = batch.columns();
    const bool nullable_ids = p.id.array->null_count() > 0;
    const int64_t n = batch.num_rows();
    int64_t r = 0;
    if (label_id) {
      for (; r < n; ++r) {
        if (nullable_ids && p.id.array->IsNull(r)) {
          return unexpected(failure(str_cat("row ", r, ": 'node_id' is null; null ids are not allowed")));
        }
        EncodedNodeRow& row = p.rows[static_cast<size_t>(r)];
        if (row.conversion) return unexpected(std::move(*row.conversion));
        KORVEL_TRY(session.upsert_encoded_node(label, id_at(*p.id.array, r), std::move(row.record),
                                               std::move(row.entry)));
        ++staged;
      }
      return {};
    }
    for (; r < n; ++r) {
      if (nullable_ids && p.id.array->IsNull(r)) {
        return unexpected(failure(str_cat("row ", r, ": 'node_id' is null; null ids are not allowed")));
      }
      PropertyMap map = KORVEL_TRY(arrow_value_to_property(columns, p.properties, r));
      auto lsn = stager.stage(id_at(*p.id.array, r), std::move(map));
      if (!lsn) return unexpected(row_failure(std::move(lsn).error()));
      ++staged;
    }
    return {};
  });
}

Result<uint64_t, StorageError> load_parquet_edges(WriterSession& session,
                                                  std::string_view edge_type,
                                                  const std::string& path, uint64_t commit_every,
                                                  const ReadContext* ctx) {
  const std::string type(edge_type);
  using Prepared = Result<EdgePrep, StorageError>;
  return load<Prepared>(
      // Edge batches need nothing of the session: every one is converted
      // ahead.
      session, path, commit_every, ctx, [] { return std::optional<bool>(true); },
      [&type](const arrow::RecordBatch& batch, bool, std::optional<Prepared> spent) {
        return prepare_edges(batch, type, emptied_rows(std::move(spent)));
      },
      [&](const arrow::RecordBatch& batch, std::optional<Prepared>& prepared,
          uint64_t& staged) -> Result<void, StorageError> {
    if (!prepared) prepared.emplace(prepare_edges(batch, type));
    if (!*prepared) return unexpected(std::move(*prepared).error());
    EdgePrep& p = **prepared;
    const bool nullable = p.src.array->null_count() > 0 || p.dst.array->null_count() > 0;
    const int64_t n = batch.num_rows();
    for (int64_t r = 0; r < n; ++r) {
      if (nullable && (p.src.array->IsNull(r) || p.dst.array->IsNull(r))) {
        return unexpected(failure(str_cat("row ", r, ": edge 'src'/'dst' endpoints must be non-null")));
      }
      EncodedEdgeRow& row = p.rows[static_cast<size_t>(r)];
      if (row.conversion) return unexpected(std::move(*row.conversion));
      KORVEL_TRY(session.upsert_encoded_edge_entry(type, id_at(*p.src.array, r), id_at(*p.dst.array, r),
                                                   std::move(row.entry)));
      ++staged;
    }
    return {};
  });
}

}  // namespace korvel::parquet_loader
