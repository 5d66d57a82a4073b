#pragma once

// Writes a brief as a new Word or PDF file and never overwrites an existing one: the file name
// comes from the brief's title, is claimed by an exclusive create ("(2)", "(3)", … when taken),
// and the content is written in full before it replaces the empty claim, so a failed export
// leaves nothing behind.

#include "base/json.h"
#include "brief/brief_document.h"
#include "brief/pdf_renderer.h"

#include <filesystem>
#include <optional>
#include <string>

namespace tallwick {

// The file stem for a title: runs of characters other than word characters (in every script),
// CJK ideographs, "." and "-" become "_", the ends lose " ", "." and "_", the result is cut to 80
// characters and then to what leaves room for "(9999).docx" in a 255-byte file name; an empty
// stem is "Tallwick工作汇报".
std::string export_file_stem(const std::string& title);

class BriefExporter {
public:
    // The managed exports directory is briefs/exports below `base_directory`. Throws
    // BriefExportError "导出目录不能是符号链接" when it is a symbolic link; creates it otherwise.
    explicit BriefExporter(const std::filesystem::path& base_directory, FontResolver font_resolver = {});

    const std::filesystem::path& exports_directory() const { return exports_directory_; }

    // Writes the draft as "docx" or "pdf" into `folder` (the managed directory without one) and
    // returns the new file's path. Throws BriefExportError with a fixed text, or the ValueError of
    // a draft that cannot be shown.
    std::filesystem::path export_brief(const Json& draft, const std::string& format,
                                       const std::optional<std::filesystem::path>& folder = std::nullopt) const;

private:
    std::filesystem::path exports_directory_;
    FontResolver font_resolver_;
};

}  // namespace tallwick
