#pragma once

// Lays a brief document out as an editable Word file: A4, the house styles (title, headings,
// numbered and bulleted lists through a numbering part, so lists render in every word processor),
// a metrics table and a footer whose page number the word processor fills in on every page.

#include "base/json.h"

#include <filesystem>
#include <string>

namespace tallwick {

// The .docx archive, built in memory.
std::string docx_bytes(const Json& document);

// Writes the archive to `target` (its parent directories created, the file replaced) and returns
// the path.
std::filesystem::path render_docx(const Json& document, const std::filesystem::path& target);

// `text` as the content of WordprocessingML runs: markup characters escaped, C0 control characters
// other than the tab dropped (Word refuses a file holding them), tabs as <w:tab/> and line breaks
// as <w:br/>, each between the given run properties.
std::string docx_runs(const std::string& text, const std::string& run_properties);

}  // namespace tallwick
