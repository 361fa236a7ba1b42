// The whole body of a streamed read, from the store's own file or its stream.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "korvel/storage/objstore/object_store.h"

namespace korvel::testing {

inline std::string streamed_body(StreamedGet& answer) {
  std::string out;
  if (answer.local_file.valid()) {
    std::string buf(1 << 16, '\0');
    for (;;) {
      auto got = posix_fs::read_at(answer.local_file.get(), reinterpret_cast<uint8_t*>(buf.data()), buf.size(),
                                   out.size());
      EXPECT_TRUE(got);
      if (!got || *got == 0) return out;
      out.append(buf, 0, *got);
    }
  }
  EXPECT_TRUE(answer.stream);
  while (answer.stream) {
    auto chunk = answer.stream->next();
    EXPECT_TRUE(chunk) << chunk.error().to_string();
    if (!chunk || !*chunk) break;
    out.append((*chunk)->view());
  }
  return out;
}

}  // namespace korvel::testing
