#pragma once

// Helpers shared by the source files of RunStore; not part of its interface.

#include "base/json.h"
#include "model/run_vocabulary.h"
#include "store/sqlite.h"

#include <string>

namespace tallwick::store_detail {

inline constexpr const char* kRunColumns =
    "run_id, report_date, trigger, status, stage, degraded, degraded_reason, diary_file, error_code, "
    "error_message, created_at, updated_at, local_report_path, obsidian_sync_state";

RunRecord run_from_row(const sql::Row& row);

// A row as a mapping keyed by column name; integers stay integers, text stays text.
Json row_to_json(const sql::Row& row);

// Every row of a statement as mappings.
Json all_rows(sql::Statement& stmt);

[[noreturn]] void missing(const std::string& what);

}  // namespace tallwick::store_detail
