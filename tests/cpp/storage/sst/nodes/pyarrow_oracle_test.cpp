// The written node SST as pyarrow sees it: the Parquet settings and the
// embedded Arrow schema checked by an independent reader. Runs when the
// test environment names a Python with pyarrow (KORVEL_TEST_PYTHON).
#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "storage/sst/nodes/node_sst_testing.h"
#include "storage/temp_dir.h"

namespace korvel {
namespace {

using testing::live_row;
using testing::node_id;
using testing::prop;
using K = DataType::Kind;

// Writes a 129-row SST to a temporary directory and has a Python script examine it with pyarrow,
// passing the file path as its argument. The script collects its problems in a list rather than
// stopping at the first, then prints them, or OK if there are none. It exits with status 0 even
// when it found problems, so the test has to compare the output as well as the status. The
// expected schema and row values in the script mirror the label and rows built in the test and
// must change together with them.
constexpr const char* kCheck = R"PY(
import sys
import pyarrow as pa
import pyarrow.parquet as pq

f = pq.ParquetFile(sys.argv[1])
md = f.metadata
problems = []
def check(ok, what):
    if not ok:
        problems.append(what)

check([md.row_group(i).num_rows for i in range(md.num_row_groups)] == [64, 64, 1], "row groups")
check(list(md.metadata.keys()) == [b"ARROW:schema"], "key-value metadata %r" % list(md.metadata.keys()))
check(md.format_version.startswith("2."), "format version %s" % md.format_version)
for g in range(md.num_row_groups):
    for c in range(md.num_columns):
        col = md.row_group(g).column(c)
        where = "%d/%s" % (g, col.path_in_schema)
        check(col.compression == "ZSTD", "compression " + where)
        check(col.is_stats_set and col.statistics.has_null_count, "null count " + where)
        check(col.has_column_index and col.has_offset_index, "page index " + where)
        check(col.bloom_filter_offset is None, "parquet bloom filter " + where)
        if col.path_in_schema == "node_id":
            check(col.statistics.has_min_max, "node_id bounds " + where)

expected = pa.schema([
    pa.field("node_id", pa.binary(16), nullable=False),
    pa.field("tombstone", pa.bool_(), nullable=False),
    pa.field("lsn", pa.uint64(), nullable=False),
    pa.field("__labels", pa.list_(pa.field("item", pa.uint32())), nullable=False),
    pa.field("prop_age", pa.int64()),
    pa.field("prop_when", pa.timestamp("us", tz="UTC")),
    pa.field("prop_emb", pa.list_(pa.field("item", pa.float32(), nullable=False), 2)),
    pa.field("prop_q", pa.binary(8)),
    pa.field("prop_big", pa.large_string()),
    pa.field("__overflow_json", pa.string()),
    pa.field("__schema_version", pa.uint64(), nullable=False),
])
schema = f.schema_arrow
check(schema.equals(expected, check_metadata=True), "schema\n%s" % schema)
table = f.read()
check(table.num_rows == 129, "rows")
check(table.column("prop_age")[1].as_py() == 1, "age")
check(table.column("__overflow_json")[1].as_py() == '{"x":"y"}', "overflow %r" % table.column("__overflow_json")[1])
print("\n".join(problems) if problems else "OK")
)PY";

TEST(NodeSstPyarrow, WrittenFileAsPyarrowSeesIt) {
  const char* python = std::getenv("KORVEL_TEST_PYTHON");
  if (python == nullptr || *python == '\0') GTEST_SKIP() << "KORVEL_TEST_PYTHON is not set";
  // Declaration order fixes the order of the prop_ columns the script expects. The four-element
  // int8 vector appears there as an 8-byte fixed binary.
  const LabelDef def = testing::label(
      "L", {prop("age", DataType::of(K::Int64)), prop("when", DataType::of(K::TimestampMicrosUtc)),
            prop("emb", DataType::float_vector(2)), prop("q", DataType::int8_vector(4)),
            prop("big", DataType::of(K::LargeUtf8))});
  std::vector<NodeSstRow> rows;
  // 129 rows at 64 per row group give groups of 64, 64 and 1, so a short last group is covered.
  for (uint64_t i = 0; i < 129; ++i) {
    // "x" is undeclared and lands in the overflow column as {"x":"y"}. "when" and "q" are never
    // set, so their columns hold only nulls. The script looks at row 1, where age is 1.
    rows.push_back(live_row(node_id(i), i + 1,
                            {{"age", int64_t(i)}, {"emb", std::vector<float>{1, 2}}, {"x", "y"}, {"big", "b"}}, {0}));
  }
  const NodeSstOutput out = testing::write_sst(def, rows, 64, 50);

  testing::TempDir dir;
  const std::string sst = dir.sub("node.parquet");
  const std::string script = dir.sub("check.py");
  // The stream is a temporary that is flushed and closed at the end of the statement, so the file
  // is complete before Python opens it.
  std::ofstream(sst, std::ios::binary).write(reinterpret_cast<const char*>(out.bytes.data()),
                                              static_cast<std::streamsize>(out.bytes.size()));
  std::ofstream(script) << kCheck;
  // Sending stderr into the pipe puts a Python traceback into the failure message.
  const std::string command = std::string(python) + " " + script + " " + sst + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // The pipe is drained before pclose waits for the child; otherwise a child blocked on a full
  // pipe could not finish.
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << output;
  // The newline comes from Python's print.
  EXPECT_EQ(output, "OK\n");
}

}  // namespace
}  // namespace korvel
