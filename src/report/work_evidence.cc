/*
 * Turns each changed file into a WorkEvidence record and prepares it for the chat service.
 * build_evidence turns the path into a relative forward-slash form, derives the case-folded
 * extension and ranks the file as noise, supporting or high. select_evidence_batches then takes
 * high items before supporting ones, leaves noise out, and cuts the list into bounded batches.
 * safe_text and safe_prose remove machine-absolute paths from text, and to_ai_dict passes every
 * field it emits through one of them.
 */
#include "report/work_evidence.h"

#include "analysis/file_analyzer.h"
#include "base/regex.h"
#include "base/text.h"

#include <algorithm>
#include <set>

namespace tallwick {
namespace {

// Compares one already case-folded path segment with tool, cache and build folder names. Because
// the caller folds each segment first, "Node_Modules" also matches.
bool is_noise_segment(const std::string& folded) {
    static const std::set<std::string> kNoise = {".tox", ".venv", ".mypy_cache", ".ruff_cache", "dist",
                                                 "venv", "build", "node_modules", ".pytest_cache", "__pycache__"};
    return kNoise.count(folded) != 0;
}

// An empty extension is never high value. Code extensions, extensions the analyzer can read, and a
// short list of configuration and data formats all qualify. Each is compared with its leading dot,
// the form evidence_extension returns.
bool is_high_value_extension(const std::string& ext) {
    if (ext.empty()) return false;
    for (const char* e : kCodeExtensions) {
        if (ext == e) return true;
    }
    if (is_analyzable_extension(ext)) return true;
    for (const char* e : {".cfg", ".conf", ".csv", ".env", ".ini", ".properties", ".rtf"}) {
        if (ext == e) return true;
    }
    return false;
}

// For example, "C:\work\a.py" becomes "work/a.py" and "//share/x" becomes "share/x". A path made
// only of slashes becomes "".
std::string relative_form(std::string path) {
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && path[2] == '/') {
        path.erase(0, 3);
    }
    const std::size_t first = path.find_first_not_of('/');
    return first == std::string::npos ? std::string() : path.substr(first);
}

bool is_letter_or_digit(char32_t cp) {
    const text::Category c = text::category(cp);
    return c == text::Category::Letter || c == text::Category::Number;
}

}  // namespace

std::string evidence_extension(std::string_view path) {
    std::string p(path);
    for (char& c : p) {
        if (c == '\\') c = '/';
    }
    // Only the last segment is examined, so "v1.2/readme" gives "" and "a.tar.gz" gives ".gz".
    const std::size_t slash = p.rfind('/');
    const std::string segment = slash == std::string::npos ? p : p.substr(slash + 1);
    const std::size_t dot = segment.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == segment.size()) return "";
    return text::casefold(segment.substr(dot));
}

std::string classify_evidence(const std::string& path, const std::string& summary) {
    static const Regex separators(R"([/\\]+)");
    // A noise segment anywhere in the path outranks a summary or a code extension, so
    // "src/node_modules/x.js" is "noise". A run of separators counts as one split, and the empty
    // segment a leading slash leaves is skipped.
    for (const std::string& segment : separators.split(path)) {
        if (!segment.empty() && is_noise_segment(text::casefold(segment))) return "noise";
    }
    if (!summary.empty() || is_high_value_extension(evidence_extension(path))) return "high";
    return "supporting";
}

WorkEvidence build_evidence(const AgentChange& change) {
    WorkEvidence e;
    e.evidence_id = std::to_string(change.item_id);
    e.folder = change.folder_name;
    e.status = change.status;
    // The path is normalised before the extension and the tier are derived, so both see forward
    // slashes and no drive prefix.
    e.path = relative_form(text::visible_form(change.path));
    const std::string ext = evidence_extension(e.path);
    e.file_type = ext.empty() ? "" : ext.substr(1);
    e.summary = change.analysis_summary;
    e.keywords = change.analysis_keywords;
    e.tier = classify_evidence(e.path, e.summary);
    return e;
}

EvidenceStats count_evidence(const std::vector<WorkEvidence>& evidence) {
    EvidenceStats stats;
    for (const WorkEvidence& e : evidence) {
        ++stats.total;
        if (e.tier == "high") ++stats.high;
        if (e.tier == "supporting") ++stats.supporting;
        if (e.tier == "noise") ++stats.noise;
    }
    return stats;
}

std::vector<std::vector<WorkEvidence>> select_evidence_batches(const std::vector<WorkEvidence>& evidence, int batch_size,
                                                               int max_batches) {
    std::vector<std::vector<WorkEvidence>> batches;
    // Non-positive sizes give no batches. Larger sizes are capped at 40 items per batch and 5
    // batches, so at most 200 items are chosen, and noise is never among them. For example, 90
    // chosen items with a batch size of 40 give batches of 40, 40 and 10.
    if (batch_size <= 0 || max_batches <= 0) return batches;
    batch_size = std::min(batch_size, 40);
    max_batches = std::min(max_batches, 5);
    std::vector<const WorkEvidence*> chosen;
    for (const char* tier : {"high", "supporting"}) {
        for (const WorkEvidence& e : evidence) {
            if (e.tier == tier) chosen.push_back(&e);
        }
    }
    const std::size_t limit = static_cast<std::size_t>(batch_size) * static_cast<std::size_t>(max_batches);
    if (chosen.size() > limit) chosen.resize(limit);
    for (std::size_t i = 0; i < chosen.size(); i += static_cast<std::size_t>(batch_size)) {
        std::vector<WorkEvidence> batch;
        for (std::size_t j = i; j < chosen.size() && j < i + static_cast<std::size_t>(batch_size); ++j) {
            batch.push_back(*chosen[j]);
        }
        batches.push_back(std::move(batch));
    }
    return batches;
}

std::string safe_text(std::string_view value, std::size_t limit) {
    std::u32string cps = text::decode(value);
    for (char32_t& c : cps) {
        if (c == U'\\') c = U'/';
    }
    auto is_ascii_letter = [](char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); };
    // A path starts at a drive prefix such as "C:/", at a double slash, at a slash that opens the
    // text, or at a slash not preceded by a letter, digit, "_", ".", "/" or "-". So "a/b" is kept,
    // but "/etc/x" in "see /etc/x" is dropped. Backslashes are already slashes by this point, so
    // Windows paths match too.
    auto path_starts = [&](std::size_t i) {
        if (is_ascii_letter(cps[i]) && i + 2 < cps.size() && cps[i + 1] == U':' && cps[i + 2] == U'/') return true;
        if (cps[i] == U'/' && i + 1 < cps.size() && cps[i + 1] == U'/') return true;
        if (cps[i] == U'/' && i == 0) return true;
        if (cps[i] == U'/' && i > 0) {
            const char32_t before = cps[i - 1];
            return !(is_letter_or_digit(before) || before == U'_' || before == U'.' || before == U'/' || before == U'-');
        }
        return false;
    };
    std::u32string out;
    // A dropped run ends at the next white space, and that space is kept: "at C:\tmp\a.txt now"
    // becomes "at  now".
    for (std::size_t i = 0; i < cps.size();) {
        if (path_starts(i)) {
            while (i < cps.size() && !text::is_space(cps[i])) ++i;
            continue;
        }
        out.push_back(cps[i++]);
    }
    // The limit counts code points of the text that remains after paths are removed.
    if (out.size() > limit) out.resize(limit);
    return text::encode(out);
}

std::string safe_prose(std::string_view value, std::size_t limit) {
    static const Regex slashes("/+");
    // Each run of slashes left by safe_text becomes a single "：".
    return text::cut(slashes.replace_literal(safe_text(value, limit), "："), limit);
}

Json WorkEvidence::to_ai_dict() const {
    Json out = Json::object();
    out["evidence_id"] = safe_text(evidence_id, 120);
    out["folder"] = safe_text(folder, 120);
    out["status"] = safe_text(status, 32);
    // The stored path goes through relative_form again, so it still loses any drive prefix or
    // leading slash. Only the first 8 keywords are sent.
    out["path"] = safe_text(relative_form(path), 500);
    out["file_type"] = safe_text(file_type, 32);
    out["summary"] = safe_prose(summary, 600);
    Json kw = Json::array();
    for (std::size_t i = 0; i < keywords.size() && i < 8; ++i) kw.push_back(safe_prose(keywords[i], 120));
    out["keywords"] = kw;
    return out;
}

}  // namespace tallwick
