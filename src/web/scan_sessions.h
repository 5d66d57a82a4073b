#pragma once

// The interactive flow's memory between its three requests: a scan of one folder, kept under a
// single-use token until it is confirmed, consumed, or two hours old. Every change makes a new
// copy of the session that replaces the old one.

#include "base/errors.h"
#include "base/json.h"
#include "scan/snapshot_store.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tallwick::web {

// One changed file of a scan: the public members go to the page, the private ones stay here.
struct ChangeItem {
    std::int64_t id = 0;
    std::string status;  // "added", "modified", "deleted"
    std::string path;
    std::string project;
    std::string label;
    std::string category;
    std::string size;
    std::string modified;  // "HH:MM" or ""
    std::string recognition_state;
    std::string recognition_label;
    std::string analysis_summary;               // private
    std::vector<std::string> analysis_keywords;  // private
    std::filesystem::path absolute_path;         // private

    Json to_public_json() const;
};

struct ScanSession {
    std::string folder_id;
    std::string folder_path;
    std::vector<ChangeItem> items;
    std::vector<FileEntry> entries;
    std::shared_ptr<const SnapshotStore> snapshot_store;
    std::string report_date;
    std::string preview;
    bool diary_written = false;
    std::string diary_file;
    std::string obsidian_sync_state = "disabled";
    bool snapshot_committed = false;
    double created_at = 0;
    std::array<std::int64_t, 3> selected_counts{0, 0, 0};  // added, modified, deleted kept in the preview
};

// A token that cannot be used; its English text is shown as the message of "scan_conflict".
class SessionConflict : public Error {
public:
    using Error::Error;
};

class SessionStore {
public:
    using Clock = std::function<double()>;  // seconds

    // `max_live` bounds the sessions held at once: each holds a whole scan.
    explicit SessionStore(double ttl_seconds = 7200, Clock clock = {}, std::size_t max_live = 16);

    // Stores the session and returns its token (32 random bytes, URL-safe Base64, 43 characters),
    // never one that is live or was consumed. Expired sessions are dropped first; beyond
    // `max_live` the oldest sessions are dropped.
    std::string create(ScanSession session);
    ScanSession get(const std::string& token);
    ScanSession set_preview(const std::string& token, const std::string& preview);
    ScanSession set_report_selection(const std::string& token, const std::array<std::int64_t, 3>& counts);
    ScanSession mark_diary_written(const std::string& token, const std::string& diary_file);
    ScanSession mark_snapshot_committed(const std::string& token);
    void consume(const std::string& token);

    // Serialises the confirms of one token: two at the same moment would both write and index.
    std::shared_ptr<std::mutex> confirm_lock(const std::string& token);

    std::size_t live() const;

private:
    ScanSession& lookup(const std::string& token);
    void drop_expired();

    double ttl_;
    Clock clock_;
    std::size_t max_live_;
    mutable std::recursive_mutex mutex_;
    std::map<std::string, ScanSession> sessions_;
    std::map<std::string, std::shared_ptr<std::mutex>> confirm_locks_;
    std::set<std::string> consumed_;
};

// The public members of a change item for a path and a file, as the page shows them.
std::string change_project(const std::string& path);
std::string change_category(const std::string& path);
std::string change_size(std::int64_t bytes);
std::string change_time(const std::string& modified);

}  // namespace tallwick::web
