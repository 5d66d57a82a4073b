#pragma once

// What may become a memory: the limits and redaction patterns that keep absolute paths,
// credentials and source code out of everything Tallwick remembers. The run store, memory
// capture, the scan coordinator and the report index all apply the same check.

#include "base/json.h"
#include "base/regex.h"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tallwick {

inline constexpr std::array<const char*, 6> kMemoryAllowedFields = {"id",         "title",      "content",
                                                                     "created_at", "project_id", "report_date"};

// Limit in characters of a memory field; 0 for a field outside the table.
std::size_t memory_field_limit(std::string_view field);

// The shared patterns, compiled once.
const Regex& absolute_path_pattern();
const Regex& credential_assignment_pattern();
const Regex& secret_value_pattern();
const Regex& fenced_code_block_pattern();
const Regex& source_code_pattern();

bool contains_absolute_path(std::string_view text);
bool contains_credentials(std::string_view text);
bool looks_like_source_code(std::string_view text);

// The memory value check of one field; throws ValueError with the first failing rule's message.
void validate_memory_value(std::string_view field, const Json& value);
void validate_memory_value(std::string_view field, std::string_view value);

// The same check as a predicate, for filters that drop what fails instead of raising.
bool is_safe_memory_value(std::string_view field, std::string_view value);

}  // namespace tallwick
