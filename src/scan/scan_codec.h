#pragma once

// The JSON form of scan rows in the run store. A resumed run works only from these rows, so the
// reader is strict: anything but exactly what the writer produces is corrupt recovery data.

#include "scan/snapshot_store.h"

#include <string>
#include <string_view>

namespace tallwick {

// Entries and change sets written with ", " and ": " separators, non-ASCII as itself.
std::string encode_entries(const std::vector<FileEntry>& entries);
std::string encode_changes(const ChangeSet& changes);

// Throw ValueError("corrupt recovery data: ...") naming the first problem and where it is.
std::vector<FileEntry> decode_entries(std::string_view payload);
ChangeSet decode_changes(std::string_view payload);

}  // namespace tallwick
