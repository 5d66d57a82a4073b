#pragma once

// Small documents made by the tests themselves: ZIP packages, PDFs.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tallwick::testing {

// Writes a ZIP archive holding `members` (name, content) in the given order.
void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& members);

// A minimal PDF with one page per entry, each showing its text in Helvetica. With `encrypted` the
// trailer names a standard security handler.
std::string make_pdf(const std::vector<std::string>& page_texts, bool encrypted = false);

}  // namespace tallwick::testing
