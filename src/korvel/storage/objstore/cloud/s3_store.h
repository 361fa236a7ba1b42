// The S3 object store: the S3 REST API over the HTTP transport, signed with
// SigV4. Create-only puts send "If-None-Match: *", conditional updates
// "If-Match: <e_tag>"; multipart uploads use the S3 multipart API.
#pragma once

#include <memory>
#include <string>

#include "korvel/core/result.h"
#include "korvel/storage/objstore/cloud/cloud_config.h"
#include "korvel/storage/objstore/cloud/http_client.h"

namespace korvel::cloud {

inline constexpr std::string_view kS3StoreName = "S3";

// make_s3_store with a given transport (tests use a scripted one).
Result<ObjectStorePtr, std::string> make_s3_store(const S3StoreConfig& config,
                                                  std::shared_ptr<HttpTransport> transport);

}  // namespace korvel::cloud
