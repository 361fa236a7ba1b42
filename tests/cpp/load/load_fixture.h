// Helpers of the bulk-loader tests: Parquet files written with Arrow's own
// writer, and a uniqueness rule declared on a session's schema.
#pragma once

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <gtest/gtest.h>
#include <parquet/arrow/writer.h>
#include <parquet/properties.h>

#include <memory>
#include <string>
#include <vector>

#include "korvel/storage/manifest/manifest_store.h"
#include "storage/session/session_fixture.h"

namespace korvel::testing {

// ASSERT_TRUE can only stand in a function returning void, so helpers that return a value go
// through this one. A failure is recorded and leaves check_ok alone; the caller carries on.
inline void check_ok(const arrow::Status& st) { ASSERT_TRUE(st.ok()) << st.ToString(); }

// FixedSizeBinary(16) ids node_n(n); a negative n is a null cell.
inline std::shared_ptr<arrow::Array> id_array(const std::vector<int64_t>& ns, int width = 16) {
  arrow::FixedSizeBinaryBuilder b(arrow::fixed_size_binary(width));
  for (int64_t n : ns) {
    // A null still takes up a row, so the array is as long as ns.
    if (n < 0) {
      check_ok(b.AppendNull());
      continue;
    }
    std::vector<uint8_t> bytes(static_cast<size_t>(width), 0);
    const NodeId id = node_n(static_cast<uint64_t>(n));
    // Copies the bytes that fit. A width of 12 cuts the id to its first 12 bytes, and a width
    // above 16 leaves zeros at the end.
    for (int i = 0; i < width && i < 16; ++i) bytes[static_cast<size_t>(i)] = id.bytes[static_cast<size_t>(i)];
    check_ok(b.Append(bytes.data()));
  }
  std::shared_ptr<arrow::Array> out;
  check_ok(b.Finish(&out));
  return out;
}

// Half-open: 0 to 3 gives 0, 1, 2, and from >= to gives an empty list.
inline std::vector<int64_t> range_ids(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

// Builds a column with one cell per value, nullopt becoming a null cell.
template <class Builder, class T>
std::shared_ptr<arrow::Array> column_of(const std::vector<std::optional<T>>& values,
                                        std::shared_ptr<arrow::DataType> type = nullptr) {
  std::unique_ptr<Builder> b;
  // The choice is made at compile time because make_unique<Builder>() does not compile for a
  // builder without a default constructor. For such a builder the caller has to pass a type.
  if constexpr (std::is_default_constructible_v<Builder>) {
    b = type ? std::make_unique<Builder>(type, arrow::default_memory_pool()) : std::make_unique<Builder>();
  } else {
    b = std::make_unique<Builder>(type, arrow::default_memory_pool());
  }
  for (const auto& v : values) {
    if (v) {
      check_ok(b->Append(*v));
    } else {
      check_ok(b->AppendNull());
    }
  }
  std::shared_ptr<arrow::Array> out;
  check_ok(b->Finish(&out));
  return out;
}

// Writes named columns as one Parquet file, `row_group` rows per group, with
// the Arrow schema stored so that types round-trip exactly.
inline void write_parquet(const std::string& path,
                          const std::vector<std::pair<std::string, std::shared_ptr<arrow::Array>>>& columns,
                          int64_t row_group = 1 << 20) {
  // Fields and arrays are matched by index, so one loop fills both.
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (const auto& [name, array] : columns) {
    fields.push_back(arrow::field(name, array->type()));
    arrays.push_back(array);
  }
  auto table = arrow::Table::Make(arrow::schema(fields), arrays);
  auto out = arrow::io::FileOutputStream::Open(path);
  // A failed open leaves the function here, before *out is used.
  ASSERT_TRUE(out.ok()) << out.status().ToString();
  auto props = parquet::ArrowWriterProperties::Builder().store_schema()->build();
  check_ok(parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), *out, row_group,
                                      parquet::default_writer_properties(), props));
  // Closing explicitly brings a late write error to the test, and the file is complete when the
  // function returns.
  check_ok((*out)->Close());
}

// Declares `property` of `label` unique in the session's schema, through a
// committed manifest.
inline void declare_unique(WriterSession& s, SessionStore& store, const std::string& label,
                           const std::string& property) {
  // The callback derives a successor from the manifest it is given, leaves that base untouched and
  // returns the committed state. The int is a filler for the result type.
  auto done = s.install_compaction<int>(
      [&](const ManifestState& base, const WriterIdentity& id, WriterSession&)
          -> Result<std::pair<ManifestState, int>, StorageError> {
        Manifest next = base.manifest.successor(id.writer_id);
        KORVEL_TRY(next.schema.upsert_property_def(label, property, DataType::of(DataType::Kind::Utf8),
                                                   true, false));
        auto state = ManifestStore(store.handle()).commit(std::move(next), id, base);
        // The error travels out through done, whose message the assertion prints.
        if (!state) return unexpected(std::move(state).error());
        return std::pair{std::move(*state), 0};
      });
  ASSERT_TRUE(done) << done.error().to_string();
}

}  // namespace korvel::testing
