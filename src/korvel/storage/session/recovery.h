// Settings that open reads afresh each time a namespace is opened.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::recovery {

inline constexpr std::string_view kSnapshotEveryVariable = "KORVEL_MEMTABLE_SNAPSHOT_EVERY";

// The memtable snapshot cadence from the variable's text: a decimal count
// with an optional leading "+"; unset, empty, signed otherwise, any other
// character or a value beyond 64 bits give 0 (never write a snapshot).
uint64_t parse_snapshot_every(std::optional<std::string_view> text);

// KORVEL_MEMTABLE_SNAPSHOT_EVERY as the process environment holds it now.
uint64_t snapshot_every_from_env();

// The smallest batch that commits straight to level-0 SSTs when nothing
// committed waits in the memtable: below it a segment costs less than an
// SST set and leaves fewer files for reads to visit. 0 turns it off.
inline constexpr std::string_view kLevel0CommitVariable = "KORVEL_LEVEL0_COMMIT_ENTRIES";
inline constexpr uint64_t kDefaultLevel0CommitEntries = 65536;
uint64_t level0_commit_entries_from_env();

}  // namespace korvel::recovery
