// StoreHandle: an opened namespace: the shared object store and the key
// layout of the namespace inside it. The client owns one for its lifetime.
#pragma once

#include "korvel/storage/objstore/object_store.h"
#include "korvel/storage/objstore/paths.h"

namespace korvel {

struct StoreHandle {
  ObjectStorePtr store;
  NamespacePaths paths;
};

}  // namespace korvel
