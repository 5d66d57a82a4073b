#pragma once

// Lays a brief document out as a searchable A4 PDF with one embedded Chinese font (cairo and
// Pango, our own pagination): the title, the date range, the metrics table, the sections, and a
// footer with the page number on every page. No text is ever read as markup.

#include "base/json.h"

#include <filesystem>
#include <functional>
#include <string>

namespace tallwick {

// Names a font file to try first; an empty path or one that does not exist is passed over.
using FontResolver = std::function<std::filesystem::path()>;

// The PDF, built in memory. Throws BriefExportError "pdf_font_unavailable" when no font with the
// glyph 中 can be found or loaded (the resolver's, the Windows fonts under WINDIR, then the best
// fontconfig match for Simplified Chinese), "pdf_render_failed" when the layout fails.
std::string pdf_bytes(const Json& document, const FontResolver& resolver = {});

// Writes the PDF to `target` (its parent directories created, the file replaced); returns the path.
std::filesystem::path render_pdf(const Json& document, const std::filesystem::path& target,
                                 const FontResolver& resolver = {});

}  // namespace tallwick
