#include "korvel/storage/wal/write_record.h"

#include <gtest/gtest.h>

#include <string>

#include "korvel/storage/wal/value_json.h"
#include "storage/value_testing.h"

namespace korvel {
namespace {

using testing::same_map;

TEST(WriteRecordRandom, RoundTrips) {
  testing::RandomValues gen(42);
  for (int i = 0; i < 500; ++i) {
    NodeWriteRecord n;
    n.properties = gen.map(4);
    n.schema_version = gen.next();
    for (size_t k = gen.below(4); k > 0; --k) n.labels.push_back(static_cast<uint32_t>(gen.next()));
    ASSERT_TRUE(value_json::check_storable(n.properties).has_value());
    Bytes bytes = n.to_json();
    auto back = NodeWriteRecord::from_json(bytes);
    ASSERT_TRUE(back.has_value()) << bytes.to_string() << ": " << back.error().to_string();
    ASSERT_TRUE(same_map(back->properties, n.properties)) << bytes.to_string();
    EXPECT_EQ(back->schema_version, n.schema_version);
    EXPECT_EQ(back->labels, n.labels);
    EXPECT_EQ(back->to_json(), bytes);

    EdgeWriteRecord e;
    e.properties = std::move(n.properties);
    e.schema_version = n.schema_version;
    auto eback = EdgeWriteRecord::from_json(e.to_json());
    ASSERT_TRUE(eback.has_value());
    EXPECT_TRUE(same_map(eback->properties, e.properties));
  }
}

}  // namespace
}  // namespace korvel
