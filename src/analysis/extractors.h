#pragma once

// Bounded text extraction from one document. Every extractor stops at `limit` characters and
// never reads a large file whole; the text it returns lives only inside the analysis that asked.

#include "base/errors.h"

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace tallwick::extract {

// Why an extraction failed; the analyser maps each to its error code.
class ExtractionError : public Error {
public:
    enum class Kind { kPermissionDenied, kProtected, kFailed };
    ExtractionError(Kind kind, const char* what) : Error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// UTF-8 with replacement and newline translation; at most `limit` characters.
std::string plain_text(const std::filesystem::path& path, std::size_t limit);

// Office Open XML: members whose names end with ".xml" and begin with one of `prefixes`, in
// archive order; the leading text of each element.
std::string office_open_xml(const std::filesystem::path& path, const std::vector<std::string>& prefixes,
                            std::size_t limit);

// Legacy Office binaries: printable runs of the first bytes, read as Latin-1 and as UTF-16LE.
std::string legacy_office(const std::filesystem::path& path, std::size_t limit);

// PDF through the PDF text reader; any encryption is a protected file.
std::string pdf(const std::filesystem::path& path, std::size_t limit);

// PDF text-showing literals of the first bytes; for builds without a PDF text reader.
std::string pdf_literals(const std::filesystem::path& path, std::size_t limit);

// DXF text attributes (group codes 1 and 3).
std::string dxf(const std::filesystem::path& path, std::size_t limit);

}  // namespace tallwick::extract
