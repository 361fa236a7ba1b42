#include "korvel/markdown/prune.h"

namespace korvel::load {

Result<void, std::string> mirror_vault(WriterSession&, const VaultLoadOptions&, const DesiredSets&,
                                       uint64_t&, VaultLoadReport&) {
  return unexpected(std::string("vault prune needs edge-type scans, which this build lacks"));
}

}  // namespace korvel::load
