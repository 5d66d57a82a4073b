#pragma once

// File understanding: a bounded reading of one changed document turned into compact derived
// metadata (type, one-line Chinese summary, keywords, status, error code), and the recognition
// states that reports show for each changed file.

#include "model/file_analysis.h"
#include "base/json.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tallwick {

// Extensions whose text can be read, and those whose analyses are archived (".dwg" as metadata).
extern const std::array<const char*, 11> kAnalyzableExtensions;
extern const std::array<const char*, 12> kArchivableExtensions;
extern const std::array<const char*, 26> kCodeExtensions;

bool is_analyzable_extension(std::string_view extension);
bool is_archivable_extension(std::string_view extension);

// The lower-cased extension of a file name, with its dot ("" for "Makefile" or ".bashrc").
std::string file_extension(const std::filesystem::path& path);

// The file type of an extension ("docx", "code", "unknown", ...).
std::string file_type_for_extension(std::string_view extension);

// The label of a type in summaries ("Word", "Excel", "PDF"; others in upper case).
std::string file_type_label(std::string_view file_type);

// A limit read as a whole number and raised to at least 1; anything unreadable is 1.
std::size_t normalize_char_limit(const Json& max_chars);

// Never throws for missing, refused, protected, damaged or empty files; those come back as
// `unavailable` results. A failure of another kind propagates.
FileAnalysis analyze_file(const std::filesystem::path& path, const std::string& relative_path,
                          const std::string& sha256, const Json& max_chars);

// Up to 8 keywords of a text, most frequent first, ties in order of first appearance.
std::vector<std::string> extract_keywords(std::string_view text);

struct RecognitionResult {
    std::string state;  // "recognized", "record_only", "failed"
    std::string label;  // "已识别内容", "仅记录变更", "识别失败"
    std::string file_type;
    std::string summary;
    std::vector<std::string> keywords;

    bool operator==(const RecognitionResult&) const = default;
};

RecognitionResult recognition_from_analysis(const FileAnalysis& analysis);
RecognitionResult recognize_changed_file(const std::filesystem::path& path, const std::string& relative_path,
                                         const std::string& sha256, const std::string& status, const Json& max_chars);
RecognitionResult record_only_recognition(const std::string& file_type);
RecognitionResult failed_recognition(const std::string& file_type);

// Summaries stored by earlier versions in English are shown in the current Chinese form.
std::string user_facing_summary(const std::string& file_type, const std::string& summary);

// Whether a text describes the analyser rather than the user's work.
bool is_analysis_metadata_summary(std::string_view summary);

}  // namespace tallwick
