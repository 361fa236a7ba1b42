// The Google Cloud Storage object store over the GCS JSON API. Create-only
// puts send ifGenerationMatch=0, conditional updates ifGenerationMatch with
// the object's generation (its version); multipart uploads are resumable
// uploads, so the object appears only when the last chunk lands.
#pragma once

#include <memory>
#include <string>

#include "korvel/core/result.h"
#include "korvel/storage/objstore/cloud/cloud_config.h"
#include "korvel/storage/objstore/cloud/http_client.h"

namespace korvel::cloud {

inline constexpr std::string_view kGcsStoreName = "GCS";

Result<ObjectStorePtr, std::string> make_gcs_store(const GcsStoreConfig& config,
                                                   std::shared_ptr<HttpTransport> transport);

}  // namespace korvel::cloud
