// The Azure Blob Storage object store over the Blob REST API with Shared Key
// authorization. Create-only puts send "If-None-Match: *", conditional
// updates "If-Match: <e_tag>"; multipart uploads stage blocks (Put Block)
// and commit them with one Put Block List.
#pragma once

#include <memory>
#include <string>

#include "korvel/core/result.h"
#include "korvel/storage/objstore/cloud/cloud_config.h"
#include "korvel/storage/objstore/cloud/http_client.h"

namespace korvel::cloud {

inline constexpr std::string_view kAzureStoreName = "MicrosoftAzure";
inline constexpr std::string_view kAzureApiVersion = "2021-12-02";

Result<ObjectStorePtr, std::string> make_azure_store(const AzureStoreConfig& config,
                                                     std::shared_ptr<HttpTransport> transport);

}  // namespace korvel::cloud
