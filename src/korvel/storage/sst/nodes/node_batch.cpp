/*
 * Turns pending node rows into one Arrow record batch whose columns match a given schema. Both
 * entry points call build_batch and differ only in where a live row's record comes from: parsed
 * from the payload into a scratch record, or taken from records the caller has already decoded.
 * The row loop appends one cell per row to each column builder, sending declared properties to
 * typed columns and the remaining ones to a JSON overflow text. The builders are then finished in
 * schema order and check_assembly compares the arrays with the schema before the batch is made.
 * The first error abandons the whole batch.
 */
#include "korvel/storage/sst/nodes/node_batch.h"

#include <arrow/api.h>
#include <arrow/buffer_builder.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "korvel/core/json_writer.h"
#include "korvel/core/quantize.h"
#include "korvel/core/str_cat.h"
#include "korvel/storage/sst/nodes/schema.h"
#include "korvel/storage/wal/value_json.h"
#include "korvel/storage/wal/write_record.h"

namespace korvel::flush {
namespace {

StorageError invariant(std::string message) { return StorageError::invariant(std::move(message)); }

StorageError build_error(const arrow::Status& status) {
  return invariant("node batch build: " + status.ToString());
}

// Returns from the enclosing function on failure, so it fits only where a Result with a
// StorageError is returned. The do/while makes it one statement, and the long local name keeps it
// from hiding a name used inside expr.
#define KORVEL_ARROW_APPEND(expr)                                  \
  do {                                                             \
    const arrow::Status korvel_append_status_ = (expr);            \
    if (!korvel_append_status_.ok()) return unexpected(build_error(korvel_append_status_)); \
  } while (0)

StorageError mismatch(std::string_view name, const PropertyValue& value, const DataType& type) {
  return invariant(str_cat("property '", name, "' value ", value.debug_string(),
                           " does not match declared type ", data_type_name(type.kind)));
}

// The shortest round-trip digits of a finite double, written out in plain
// decimal (no exponent): 1e39 is a one followed by 39 zeros.
std::string plain_decimal(double v) {
  // 64 bytes are ample: the shortest scientific form of a double takes at most 24 characters, as
  // in -1.7976931348623157e+308, so the result needs no error check.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = text.find('e');
  std::string out;
  std::string digits;
  // Splits the mantissa into a sign, which goes straight to the output, and bare digits without
  // the point: -1.25e+01 leaves "-" in out and "125" in digits.
  for (char c : text.substr(0, e)) {
    if (c == '-') {
      out += '-';
    } else if (c != '.') {
      digits += c;
    }
  }
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a '+' after the 'e' is stepped over while a
  // '-' is left for it to read.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  // Digits before the decimal point.
  const long point = long{exponent} + 1;
  const long n = static_cast<long>(digits.size());
  // Three places for the decimal point. 1.5e+03 has digits 15 and point 4, so two zeros follow:
  // 1500. 1.25e+01 has point 2 and splits into 12.5. 5e-02 has point -1, so one zero goes between
  // "0." and the 5: 0.05.
  if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else if (point > 0) {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  }
  return out;
}

// Shifting the bits out one byte at a time gives little-endian order on a host of either
// endianness: 1.0f, bits 0x3F800000, becomes 00 00 80 3F.
void put_f32_le(uint8_t* out, float f) {
  const uint32_t bits = std::bit_cast<uint32_t>(f);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(bits >> (8 * i));
}

// One declared property's column builder, chosen by its type. A
// FloatVector column is built as its child values plus its own validity:
// a null vector still holds dim zero floats, never null floats, in the
// non-nullable child.
struct PropertyColumn {
  // Points into the caller's `declared` span, which has to outlive the column.
  const PropertyDefRepr* def;
  std::unique_ptr<arrow::ArrayBuilder> builder;  // FloatVector: the child values
  std::vector<uint8_t> cell;                     // Int8Vector scratch of dim + 4 bytes
  std::vector<uint8_t> valid;                    // FloatVector validity, one byte per row

  bool is_float_vector() const { return def->data_type.kind == DataType::Kind::FloatVector; }
};

// For a FloatVector the child values and the validity byte must advance together. Row r's floats
// are found at r * dim in the child, so a null that added no values would shift the rows after it:
// with dim 4, row 2 starts at value 8 whether or not row 1 is null.
Result<void, StorageError> append_null(PropertyColumn& column) {
  if (column.is_float_vector()) {
    KORVEL_ARROW_APPEND(column.builder->AppendEmptyValues(column.def->data_type.dim));
    column.valid.push_back(0);
    return {};
  }
  KORVEL_ARROW_APPEND(column.builder->AppendNull());
  return {};
}

// Other types finish directly with the validity their builder tracked. For a FloatVector the
// builder yields only the flat floats, which are wrapped here into a fixed-size list using the
// bytes in `valid`.
Result<std::shared_ptr<arrow::Array>, StorageError> finish_column(PropertyColumn& column) {
  std::shared_ptr<arrow::Array> values;
  if (const arrow::Status st = column.builder->Finish(&values); !st.ok()) return unexpected(build_error(st));
  if (!column.is_float_vector()) return values;
  arrow::TypedBufferBuilder<bool> bits;
  if (!column.valid.empty()) {
    // Packs one byte per row into one bit per row, a nonzero byte meaning valid. A batch without
    // rows skips this, as the empty vector may have no data pointer.
    if (const arrow::Status st = bits.Append(column.valid.data(), static_cast<int64_t>(column.valid.size()));
        !st.ok()) {
      return unexpected(build_error(st));
    }
  }
  const int64_t nulls = static_cast<int64_t>(std::count(column.valid.begin(), column.valid.end(), 0));
  auto bitmap = bits.Finish();
  if (!bitmap.ok()) return unexpected(build_error(bitmap.status()));
  // The bitmap is passed only when some row is null; without one Arrow treats every row as valid.
  // The null count is handed over so that Arrow need not count the bits again.
  auto list = arrow::FixedSizeListArray::FromArrays(
      values, nodes::property_column_type(column.def->data_type), nulls > 0 ? *bitmap : nullptr, nulls);
  if (!list.ok()) return unexpected(build_error(list.status()));
  return *list;
}

// The cell is the scale as a little-endian float followed by one byte per code: scale 1.0 with
// codes 1 and -1 gives 00 00 80 3F 01 FF. The scratch holds exactly dim codes, so callers must
// check the width first; more would write past its end, and fewer would leave bytes of an earlier
// row in place.
Result<void, StorageError> append_int8_cell(PropertyColumn& column, const VecI8& q) {
  put_f32_le(column.cell.data(), q.scale);
  for (size_t i = 0; i < q.codes.size(); ++i) column.cell[4 + i] = static_cast<uint8_t>(q.codes[i]);
  const arrow::Status st =
      static_cast<arrow::FixedSizeBinaryBuilder&>(*column.builder).Append(column.cell.data());
  if (!st.ok()) {
    return unexpected(
        invariant(str_cat("int8 vector append for '", column.def->name, "': ", st.ToString())));
  }
  return {};
}

// Appends one non-null value to the column. Each case asks the value for the alternatives its type
// accepts and returns once one is appended; a break means none fitted and leads to the mismatch
// error at the end. The builder casts rely on build_batch having made each builder from this same
// declared type.
Result<void, StorageError> append_value(PropertyColumn& column, const PropertyValue& value) {
  using K = DataType::Kind;
  const std::string& name = column.def->name;
  const DataType& type = column.def->data_type;
  arrow::ArrayBuilder& b = *column.builder;
  switch (type.kind) {
    case K::Bool:
      if (const bool* v = value.get_if<bool>()) {
        KORVEL_ARROW_APPEND(static_cast<arrow::BooleanBuilder&>(b).Append(*v));
        return {};
      }
      break;
    case K::Int32:
      if (const int64_t* v = value.get_if<int64_t>()) {
        // Checked before the narrowing cast, which would silently change the number: 2147483647 is
        // stored, 2147483648 is refused.
        if (*v < INT32_MIN || *v > INT32_MAX) {
          return unexpected(invariant(str_cat("property '", name, "' i64=", *v, " does not fit Int32")));
        }
        KORVEL_ARROW_APPEND(static_cast<arrow::Int32Builder&>(b).Append(static_cast<int32_t>(*v)));
        return {};
      }
      break;
    case K::Int64:
      if (const int64_t* v = value.get_if<int64_t>()) {
        KORVEL_ARROW_APPEND(static_cast<arrow::Int64Builder&>(b).Append(*v));
        return {};
      }
      break;
    case K::Float32:
      if (const double* v = value.get_if<double>()) {
        const float f = static_cast<float>(*v);
        // Only a finite double that becomes infinite as a float is refused, such as 1e39. An
        // infinity or NaN in the input is kept as one, and ordinary rounding, as for 0.1, is
        // accepted.
        if (std::isfinite(*v) && std::isinf(f)) {
          return unexpected(invariant(
              str_cat("property '", name, "' f64=", plain_decimal(*v), " overflows Float32")));
        }
        KORVEL_ARROW_APPEND(static_cast<arrow::FloatBuilder&>(b).Append(f));
        return {};
      }
      break;
    case K::Float64:
      if (const double* v = value.get_if<double>()) {
        KORVEL_ARROW_APPEND(static_cast<arrow::DoubleBuilder&>(b).Append(*v));
        return {};
      }
      break;
    case K::Utf8:
      if (const std::string* v = value.get_if<std::string>()) {
        KORVEL_ARROW_APPEND(static_cast<arrow::StringBuilder&>(b).Append(*v));
        return {};
      }
      break;
    case K::LargeUtf8:
      if (const std::string* v = value.get_if<std::string>()) {
        KORVEL_ARROW_APPEND(static_cast<arrow::LargeStringBuilder&>(b).Append(*v));
        return {};
      }
      break;
    case K::Binary:
      if (const ByteString* v = value.get_if<ByteString>()) {
        KORVEL_ARROW_APPEND(static_cast<arrow::BinaryBuilder&>(b).Append(
            v->data(), static_cast<int64_t>(v->size())));
        return {};
      }
      break;
    case K::Date32: {
      int32_t days;
      if (const Date* d = value.get_if<Date>()) {
        days = d->days;
      } else if (const int64_t* v = value.get_if<int64_t>()) {
        if (*v < INT32_MIN || *v > INT32_MAX) {
          return unexpected(
              invariant(str_cat("property '", name, "' date i64=", *v, " does not fit i32")));
        }
        days = static_cast<int32_t>(*v);
      } else {
        break;
      }
      KORVEL_ARROW_APPEND(static_cast<arrow::Date32Builder&>(b).Append(days));
      return {};
    }
    case K::TimestampMicrosUtc: {
      int64_t micros;
      if (const DateTime* t = value.get_if<DateTime>()) {
        micros = t->micros;
      } else if (const int64_t* v = value.get_if<int64_t>()) {
        micros = *v;
      } else {
        break;
      }
      KORVEL_ARROW_APPEND(static_cast<arrow::TimestampBuilder&>(b).Append(micros));
      return {};
    }
    case K::FloatVector:
      if (const auto* v = value.get_if<std::vector<float>>()) {
        // The child builder knows no row boundaries, so a vector one float short would go
        // unnoticed here and shift the floats of the rows after it.
        if (v->size() != type.dim) {
          return unexpected(invariant(str_cat("property '", name, "' float vector dim=", v->size(),
                                              " != declared ", type.dim)));
        }
        // A declared dim of 0 lets an empty vector through, whose data pointer may be null; the
        // row still counts as valid.
        if (!v->empty()) {
          KORVEL_ARROW_APPEND(
              static_cast<arrow::FloatBuilder&>(b).AppendValues(v->data(), static_cast<int64_t>(v->size())));
        }
        column.valid.push_back(1);
        return {};
      }
      break;
    case K::Int8Vector:
      // Codes that are already quantized keep their own scale and are stored unchanged; a float
      // vector is quantized below, after its width is checked.
      if (const VecI8* q = value.get_if<VecI8>()) {
        if (q->codes.size() != type.dim) {
          return unexpected(invariant(str_cat("property '", name, "' int8 vector dim=", q->codes.size(),
                                              " != declared ", type.dim)));
        }
        return append_int8_cell(column, *q);
      }
      if (const auto* v = value.get_if<std::vector<float>>()) {
        if (v->size() != type.dim) {
          return unexpected(invariant(str_cat("property '", name, "' vector dim=", v->size(),
                                              " != declared int8 vector ", type.dim)));
        }
        return append_int8_cell(column, quantize_int8(*v));
      }
      break;
    // Takes a value of whatever kind, since it is written as JSON text, so this case never reports
    // a mismatch.
    case K::Json: {
      std::string text;
      text.reserve(64);
      value_json::write_value(value, text);
      KORVEL_ARROW_APPEND(static_cast<arrow::StringBuilder&>(b).Append(text));
      return {};
    }
  }
  return unexpected(mismatch(name, value, type));
}

// Sizes the buffers ahead of the row loop. The results are dropped on purpose: a failed
// reservation loses nothing but the head start, because the appends grow the buffers themselves
// and report their own errors.
void reserve_column(PropertyColumn& column, int64_t n) {
  using K = DataType::Kind;
  arrow::ArrayBuilder& b = *column.builder;
  if (!column.is_float_vector()) (void)b.Reserve(n);
  // Keeps the text estimate above zero for a batch without rows. 100 Utf8 rows reserve 3200 bytes,
  // 100 Json rows 6400.
  const int64_t rows = std::max<int64_t>(n, 1);
  switch (column.def->data_type.kind) {
    case K::Utf8:
      (void)static_cast<arrow::StringBuilder&>(b).ReserveData(32 * rows);
      break;
    case K::Json:
      (void)static_cast<arrow::StringBuilder&>(b).ReserveData(64 * rows);
      break;
    case K::LargeUtf8:
      (void)static_cast<arrow::LargeStringBuilder&>(b).ReserveData(32 * rows);
      break;
    case K::Binary:
      (void)static_cast<arrow::BinaryBuilder&>(b).ReserveData(32 * rows);
      break;
    case K::FloatVector:
      (void)b.Reserve(n * static_cast<int64_t>(column.def->data_type.dim));
      column.valid.reserve(static_cast<size_t>(n));
      break;
    default: break;
  }
}

// A linear scan, repeated for each property of a live row whose overflow text is written anew.
bool is_declared(std::string_view name, std::span<const PropertyDefRepr> declared) {
  for (const PropertyDefRepr& p : declared) {
    if (p.name.size() == name.size() && p.name == name) return true;
  }
  return false;
}

// The arrays must fit the schema exactly; anything else would reach the
// Parquet writer as a file that readers refuse.
Result<void, StorageError> check_assembly(const arrow::Schema& schema,
                                          const std::vector<std::shared_ptr<arrow::Array>>& arrays,
                                          int64_t rows) {
  // Compared first, because the loop below uses an array's index to look up its field.
  if (static_cast<int>(arrays.size()) != schema.num_fields()) {
    return unexpected(invariant(str_cat("node batch build: ", arrays.size(), " arrays for ",
                                        schema.num_fields(), " fields")));
  }
  for (size_t i = 0; i < arrays.size(); ++i) {
    const arrow::Field& field = *schema.field(static_cast<int>(i));
    const arrow::Array& a = *arrays[i];
    if (a.length() != rows) {
      return unexpected(invariant(str_cat("node batch build: column ", field.name(), " has ", a.length(),
                                          " rows, expected ", rows)));
    }
    if (!nodes::same_type(*a.type(), *field.type())) {
      return unexpected(invariant(str_cat("node batch build: column ", field.name(), " has type ",
                                          a.type()->ToString(), ", expected ", field.type()->ToString())));
    }
    // Tombstones leave nulls in the declared columns and the overflow, so a schema that makes one
    // of those non-nullable is refused here as soon as a batch holds such a null.
    if (!field.nullable() && a.null_count() != 0) {
      return unexpected(
          invariant(str_cat("node batch build: non-nullable column ", field.name(), " holds nulls")));
    }
  }
  return {};
}

// The batch of `rows`; record_of(i, scratch) gives live row i's record,
// decoding it into `scratch` when the caller holds none.
// `kept_overflow`(i), when it gives a text, is row i's other properties as
// stored (empty: none), instead of the record's undeclared properties
// written again.
template <class RecordOf, class KeptOverflow>
Result<std::shared_ptr<arrow::RecordBatch>, StorageError> build_batch(
    const std::shared_ptr<arrow::Schema>& schema, std::span<const PropertyDefRepr> declared,
    std::span<const PendingNodeRow> rows, RecordOf&& record_of, KeptOverflow&& kept_overflow) {
  const int64_t n = static_cast<int64_t>(rows.size());
  arrow::MemoryPool* pool = arrow::default_memory_pool();

  arrow::FixedSizeBinaryBuilder ids(arrow::fixed_size_binary(static_cast<int32_t>(nodes::kNodeIdWidth)),
                                    pool);
  arrow::BooleanBuilder tombstones(pool);
  arrow::UInt64Builder lsns(pool);
  // Shared with the list builder, which owns it as its child; this handle is kept so that label
  // ids can be appended to it directly.
  auto label_items = std::make_shared<arrow::UInt32Builder>(pool);
  arrow::ListBuilder labels(
      pool, label_items,
      arrow::list(arrow::field(std::string(nodes::kListItemName), arrow::uint32(), true)));
  arrow::StringBuilder overflow(pool);
  arrow::UInt64Builder schema_versions(pool);
  std::vector<PropertyColumn> columns;
  columns.reserve(declared.size());
  for (const PropertyDefRepr& p : declared) {
    // A FloatVector column is built from its child values (finish_column).
    auto builder = arrow::MakeBuilder(p.data_type.kind == DataType::Kind::FloatVector
                                          ? arrow::float32()
                                          : nodes::property_column_type(p.data_type),
                                      pool);
    if (!builder.ok()) return unexpected(build_error(builder.status()));
    PropertyColumn column{&p, std::move(*builder), {}, {}};
    if (p.data_type.kind == DataType::Kind::Int8Vector) {
      // The width of the cell: 4 bytes of scale and one per code, 132 bytes for dim 128.
      column.cell.assign(size_t{p.data_type.dim} + 4, 0);
    }
    reserve_column(column, n);
    columns.push_back(std::move(column));
  }
  (void)ids.Reserve(n);
  (void)tombstones.Reserve(n);
  (void)lsns.Reserve(n);
  (void)labels.Reserve(n);
  (void)overflow.Reserve(n);
  // Room for the texts at once: grown by doubling, a batch of large property
  // maps copies its texts again at every step into freshly faulted pages.
  // Kept texts give the size exactly; with no declared column the written
  // ones are about their payloads' size.
  int64_t text_bytes = declared.empty() ? 0 : 32 * n;
  // Runs only when no column is declared. A row with neither a kept text nor a payload, such as a
  // plain tombstone, adds nothing to the sum.
  for (size_t i = 0; i < rows.size() && declared.empty(); ++i) {
    if (const std::optional<std::string_view> kept = kept_overflow(i)) {
      text_bytes += static_cast<int64_t>(kept->size());
    } else if (rows[i].payload) {
      text_bytes += static_cast<int64_t>(rows[i].payload->size());
    }
  }
  (void)overflow.ReserveData(std::max<int64_t>(text_bytes, 32));
  (void)schema_versions.Reserve(n);

  std::string overflow_text;
  // Reused from row to row: a record decoded into it is valid only until the next record_of call,
  // and is fully copied into the builders before then.
  NodeWriteRecord scratch;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Each pass must append exactly one entry to every builder, on the tombstone path, the
    // kept-text path and the ordinary one alike. A path that skips a builder leaves its column
    // short, and check_assembly then rejects the batch.
    const PendingNodeRow& row = rows[i];
    if (const arrow::Status st = ids.Append(row.node_id.bytes.data()); !st.ok()) {
      return unexpected(invariant("node_id append: " + st.ToString()));
    }
    // A row without a payload is a tombstone: it keeps its id and LSN, gets an empty but non-null
    // label list, null properties and overflow, and schema version 0. record_of is not called for
    // it.
    if (!row.payload) {
      KORVEL_ARROW_APPEND(tombstones.Append(true));
      KORVEL_ARROW_APPEND(lsns.Append(row.lsn));
      KORVEL_ARROW_APPEND(labels.Append());
      for (PropertyColumn& c : columns) KORVEL_TRY(append_null(c));
      KORVEL_ARROW_APPEND(overflow.AppendNull());
      KORVEL_ARROW_APPEND(schema_versions.Append(0));
      continue;
    }
    const NodeWriteRecord* record = KORVEL_TRY(record_of(i, scratch));
    KORVEL_ARROW_APPEND(tombstones.Append(false));
    KORVEL_ARROW_APPEND(lsns.Append(row.lsn));
    // Opens the list of this row. It has to come before the ids are appended, because items added
    // to the child belong to the list opened last.
    KORVEL_ARROW_APPEND(labels.Append());
    // Arrow copies with memcpy, which must not see the null data pointer of
    // an empty vector.
    if (!record->labels.empty()) {
      KORVEL_ARROW_APPEND(label_items->AppendValues(record->labels.data(),
                                                    static_cast<int64_t>(record->labels.size())));
    }
    for (PropertyColumn& c : columns) {
      auto it = record->properties.find(std::string_view(c.def->name));
      // A property that is absent and one explicitly set to null end up as the same null cell, so
      // the column does not tell them apart.
      if (it == record->properties.end() || it->second.is_null()) {
        KORVEL_TRY(append_null(c));
        continue;
      }
      KORVEL_TRY(append_value(c, it->second));
    }
    // A kept text is copied byte for byte, and the record then supplies only the labels, the
    // schema version and the declared columns. An empty text becomes a null cell, as a record
    // without undeclared properties does below.
    if (const std::optional<std::string_view> kept = kept_overflow(i)) {
      if (kept->empty()) {
        KORVEL_ARROW_APPEND(overflow.AppendNull());
      } else {
        KORVEL_ARROW_APPEND(overflow.Append(*kept));
      }
      KORVEL_ARROW_APPEND(schema_versions.Append(record->schema_version));
      continue;
    }
    // The map iterates in byte order of the names, the order of the object.
    overflow_text.clear();
    for (const auto& [name, value] : record->properties) {
      if (is_declared(name, declared)) continue;
      // The empty text doubles as the marker for the first property: that one opens the object and
      // later ones add a comma, so b and c give {"b":...,"c":...}. If nothing was written the text
      // stays empty, and the cell becomes null instead of {}.
      overflow_text += overflow_text.empty() ? '{' : ',';
      json::append_string(overflow_text, name);
      overflow_text += ':';
      value_json::write_value(value, overflow_text);
    }
    if (overflow_text.empty()) {
      KORVEL_ARROW_APPEND(overflow.AppendNull());
    } else {
      overflow_text += '}';
      KORVEL_ARROW_APPEND(overflow.Append(overflow_text));
    }
    KORVEL_ARROW_APPEND(schema_versions.Append(record->schema_version));
  }

  std::vector<std::shared_ptr<arrow::Array>> arrays;
  arrays.reserve(columns.size() + nodes::kSystemColumnCount);
  const auto finish = [&](arrow::ArrayBuilder& b) -> Result<void, StorageError> {
    std::shared_ptr<arrow::Array> array;
    if (const arrow::Status st = b.Finish(&array); !st.ok()) return unexpected(build_error(st));
    arrays.push_back(std::move(array));
    return {};
  };
  // The finishing order is the field order of the schema, with the declared columns between labels
  // and overflow. check_assembly compares by position and type, so it would not notice the LSNs
  // and schema versions changing places: both are uint64 columns without nulls.
  KORVEL_TRY(finish(ids));
  KORVEL_TRY(finish(tombstones));
  KORVEL_TRY(finish(lsns));
  KORVEL_TRY(finish(labels));
  for (PropertyColumn& c : columns) arrays.push_back(KORVEL_TRY(finish_column(c)));
  KORVEL_TRY(finish(overflow));
  KORVEL_TRY(finish(schema_versions));
  KORVEL_TRY(check_assembly(*schema, arrays, n));
  // Make does not validate lengths or types itself, which is why check_assembly has to run before
  // it.
  return arrow::RecordBatch::Make(schema, n, std::move(arrays));
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatch>, StorageError> build_node_batch(
    const std::shared_ptr<arrow::Schema>& schema, std::span<const PropertyDefRepr> declared,
    std::span<const PendingNodeRow> rows) {
  return build_batch(schema, declared, rows,
                     [&rows](size_t i, NodeWriteRecord& scratch) -> Result<const NodeWriteRecord*, StorageError> {
    // build_batch asks for a record only when the row has a payload, so the optional is set here.
    // A payload that does not parse fails the whole batch.
    auto record = NodeWriteRecord::from_json(*rows[i].payload);
    if (!record) return unexpected(StorageError(std::move(record).error()));
    scratch = std::move(*record);
    return &scratch;
  }, [](size_t) { return std::optional<std::string_view>(); });
}

Result<std::shared_ptr<arrow::RecordBatch>, StorageError> build_node_batch_decoded(
    const std::shared_ptr<arrow::Schema>& schema, std::span<const PropertyDefRepr> declared,
    std::span<const PendingNodeRow> rows, std::span<const std::optional<NodeWriteRecord>> records,
    std::span<const std::string_view> overflow_texts) {
  // Records and rows are matched by index alone, so their counts must agree. A tombstone's entry
  // is never read and may be empty.
  if (records.size() != rows.size()) {
    return unexpected(invariant(str_cat("node batch build: ", records.size(), " records for ", rows.size(), " rows")));
  }
  const bool kept = !overflow_texts.empty();
  // A kept text is written whole, without taking declared names out of it, so next to a declared
  // column the same property could be stored twice.
  if (kept && (overflow_texts.size() != rows.size() || !declared.empty())) {
    return unexpected(invariant("node batch build: stored property texts need every property undeclared"));
  }
  return build_batch(schema, declared, rows,
                     [&records](size_t i, NodeWriteRecord&) -> Result<const NodeWriteRecord*, StorageError> {
    if (!records[i]) return unexpected(invariant("node batch build: a live row has no decoded record"));
    // Points into the caller's records without copying; the scratch record stays unused on this
    // path.
    return &*records[i];
  }, [kept, overflow_texts](size_t i) {
    // Two kinds of nothing: no texts at all gives nullopt, and the overflow is written from the
    // record, while an empty text for one row says that the row has no properties.
    return kept ? std::optional<std::string_view>(overflow_texts[i]) : std::nullopt;
  });
}

}  // namespace korvel::flush
