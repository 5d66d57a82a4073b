/*
 * Encodes file-entry lists and change sets as JSON text for recovery data, and decodes them
 * strictly. Encoding appends text directly with append_json_string instead of building Json
 * values. Decoding parses with parse_json and checks every key set, type and range. The first
 * fault throws a ValueError with the prefix "corrupt recovery data: " and a location such as
 * "changes.added[3].size". Encoding always writes sha256, while decoding treats it as optional.
 */
#include "scan/scan_codec.h"

#include "base/crypto.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/paths.h"
#include "base/time.h"

#include <algorithm>

namespace tallwick {
namespace {

// Every decoding fault goes through here, so callers see one error type with one prefix.
[[noreturn]] void corrupt(const std::string& detail) { throw ValueError("corrupt recovery data: " + detail); }

// The spaced layout of a list of entries, written directly: a day's file list holds tens of
// thousands of them.
void append_entries(std::string& out, const std::vector<FileEntry>& entries) {
    out.push_back('[');
    bool first = true;
    for (const FileEntry& e : entries) {
        // Yields [{"path": "a.txt", "size": 12, "modified": ..., "label": ..., "sha256": ...},
        // {...}] with ", " between items; an empty list is "[]".
        out += first ? "{\"path\": " : ", {\"path\": ";
        first = false;
        append_json_string(out, e.path);
        out += ", \"size\": ";
        out += std::to_string(e.size);
        out += ", \"modified\": ";
        append_json_string(out, e.modified);
        out += ", \"label\": ";
        append_json_string(out, e.label);
        out += ", \"sha256\": ";
        append_json_string(out, e.sha256);
        out.push_back('}');
    }
    out.push_back(']');
}

Json parse_payload(std::string_view payload) {
    try {
        return parse_json(payload);
    } catch (const ValueError&) {
        // parse_json's ValueError is rethrown as a corrupt-data error, so invalid JSON reports
        // like any other fault.
        corrupt("invalid JSON");
    }
}

FileEntry decode_entry(const Json& item, const std::string& location) {
    // Exactly four keys are allowed, or five when the fifth is sha256; any other extra key fails
    // the check.
    const bool keys_ok = item.is_object() && item.contains("path") && item.contains("size") &&
                         item.contains("modified") && item.contains("label") &&
                         (item.size() == 4 || (item.size() == 5 && item.contains("sha256")));
    if (!keys_ok) corrupt(location + " must contain path, size, modified, and label, with an optional sha256");
    const Json& path = item["path"];
    if (!path.is_string() || !paths::is_plain_relative_path(path.get<std::string>())) {
        corrupt(location + ".path must be a relative POSIX path");
    }
    const Json& size = item["size"];
    // Unsigned values above INT64_MAX and signed values below zero are refused, so the later
    // get<std::int64_t> never yields a negative size. For example, 2^63 fails and 0 passes.
    const bool size_ok = is_integer(size) && (size.is_number_unsigned()
                                                  ? size.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)
                                                  : size.get<std::int64_t>() >= 0);
    if (!size_ok) {
        corrupt(location + ".size must be a non-negative integer");
    }
    const Json& modified = item["modified"];
    // Empty text is refused before parse_iso_datetime is tried.
    if (!modified.is_string() || modified.get<std::string>().empty() ||
        !parse_iso_datetime(modified.get<std::string>())) {
        corrupt(location + ".modified must be an ISO datetime");
    }
    const Json& label = item["label"];
    if (!label.is_string() || label.get<std::string>().empty()) corrupt(location + ".label must be non-empty text");
    std::string sha;
    if (item.contains("sha256")) {
        const Json& hash = item["sha256"];
        // The writer stores an empty hash for entries of snapshots taken before hashes were kept
        // (a deleted file's baseline entry, say); refusing it would make the run unrecoverable.
        if (!hash.is_string() || !(hash.get<std::string>().empty() || crypto::is_sha256_hex(hash.get<std::string>()))) {
            corrupt(location + ".sha256 must be a lowercase SHA-256 hash");
        }
        sha = hash.get<std::string>();
    }
    return FileEntry{path.get<std::string>(), size.get<std::int64_t>(), modified.get<std::string>(),
                     label.get<std::string>(), sha};
}

std::vector<FileEntry> decode_list(const Json& list, const std::string& location) {
    if (!list.is_array()) corrupt(location + " must be an array");
    std::vector<FileEntry> entries;
    entries.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
        entries.push_back(decode_entry(list[i], location + "[" + std::to_string(i) + "]"));
    }
    return entries;
}

}  // namespace

std::string encode_entries(const std::vector<FileEntry>& entries) {
    std::string out;
    // Reserving 160 bytes per entry starts 10,000 entries with about 1.6 MB, which cuts
    // reallocations while appending.
    out.reserve(entries.size() * 160);
    append_entries(out, entries);
    return out;
}

std::string encode_changes(const ChangeSet& changes) {
    std::string out = "{\"baseline_date\": ";
    if (changes.baseline_date) {
        append_json_string(out, *changes.baseline_date);
    } else {
        out += "null";
    }
    // The boolean is written as a literal together with the key that follows it.
    out += changes.is_first_run ? ", \"is_first_run\": true, \"added\": " : ", \"is_first_run\": false, \"added\": ";
    append_entries(out, changes.added);
    out += ", \"modified\": ";
    append_entries(out, changes.modified);
    out += ", \"deleted\": ";
    append_entries(out, changes.deleted);
    out.push_back('}');
    return out;
}

std::vector<FileEntry> decode_entries(std::string_view payload) {
    return decode_list(parse_payload(payload), "entries");
}

ChangeSet decode_changes(std::string_view payload) {
    const Json j = parse_payload(payload);
    static const char* const kKeys[] = {"baseline_date", "is_first_run", "added", "modified", "deleted"};
    // The object must have exactly these five keys; any extra or missing key fails the check.
    bool keys_ok = j.is_object() && j.size() == 5;
    for (const char* key : kKeys) keys_ok = keys_ok && j.contains(key);
    if (!keys_ok) corrupt("changes object has invalid fields");
    ChangeSet changes;
    // The three lists are decoded before baseline_date and is_first_run, so a bad list is reported
    // first.
    changes.added = decode_list(j["added"], "changes.added");
    changes.modified = decode_list(j["modified"], "changes.modified");
    changes.deleted = decode_list(j["deleted"], "changes.deleted");
    const Json& baseline = j["baseline_date"];
    // A null baseline leaves baseline_date unset; any other value must be text that parses as an
    // ISO date.
    if (!baseline.is_null()) {
        if (!baseline.is_string() || !parse_iso_date(baseline.get<std::string>())) {
            corrupt("baseline_date must be an ISO date");
        }
        changes.baseline_date = baseline.get<std::string>();
    }
    if (!j["is_first_run"].is_boolean()) corrupt("is_first_run must be a boolean");
    // is_first_run is not compared with baseline_date, so any combination of the two decodes.
    changes.is_first_run = j["is_first_run"].get<bool>();
    return changes;
}

}  // namespace tallwick
