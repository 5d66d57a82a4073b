/*
 * Builds the page form of each changed file and keeps scan sessions in memory between the
 * interactive requests. The change_* helpers turn a relative path, a byte count or a stored
 * timestamp into the project, category, size and time shown for an item. SessionStore maps random
 * tokens to sessions under one recursive mutex. Each public method locks it and goes through
 * lookup, which throws SessionConflict for a consumed, unknown or expired token, and returns a
 * copy of the stored session. consume moves a token into a consumed set that create checks, so a
 * token is never issued again.
 */
#include "web/scan_sessions.h"

#include "base/crypto.h"
#include "base/text.h"

#include <cstdio>

namespace tallwick::web {

// The path goes out through text::visible_form, and the analysis members and absolute_path are
// left out of the page form.
Json ChangeItem::to_public_json() const {
    return Json{{"id", id},
                {"status", status},
                {"path", text::visible_form(path)},
                {"project", project},
                {"label", label},
                {"category", category},
                {"size", size},
                {"modified", modified},
                {"ai_guess", ""},
                {"recognition_state", recognition_state},
                {"recognition_label", recognition_label}};
}

// Backslashes become slashes first so both separator styles split alike, and the first segment is
// the project: "Alpha\\plans\\a.pdf" gives "Alpha", while "a.pdf" (no slash) and "/a.pdf" (slash
// at index 0) both give "Root".
std::string change_project(const std::string& path) {
    std::string normalized = path;
    for (char& c : normalized) {
        if (c == '\\') c = '/';
    }
    const std::size_t slash = normalized.find('/');
    if (slash == std::string::npos || slash == 0) return "Root";
    return normalized.substr(0, slash);
}

std::string change_category(const std::string& path) {
    // Only the last path component is searched for a dot, so a dot in a folder name is ignored,
    // and the extension is lower-cased: "Plan.DOCX" is Word, "x.tar.gz" looks only at ".gz" and is
    // Other, and a name without a dot is Other.
    const std::string name = std::filesystem::path(path).filename().string();
    const std::size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? "" : text::to_lower(name.substr(dot));
    if (ext == ".doc" || ext == ".docx") return "Word";
    if (ext == ".xls" || ext == ".xlsx") return "Excel";
    if (ext == ".pdf") return "PDF";
    if (ext == ".dwg") return "CAD";
    if (ext == ".gcf" || ext == ".gbq6" || ext == ".gpv6" || ext == ".gpb6") return "GLD";
    return "Other";
}

// Decimal units with one place: 1,234,567 bytes gives "1.2 MB", 1,500 gives "1.5 KB", and 999
// gives "999 B".
std::string change_size(std::int64_t bytes) {
    char text[32];
    if (bytes >= 1'000'000) {
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
    } else if (bytes >= 1'000) {
        std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%lld B", static_cast<long long>(bytes));
    }
    return text;
}

std::string change_time(const std::string& modified) {
    // "YYYY-MM-DDTHH:MM..." -> "HH:MM"; a stored time too short to hold it shows nothing.
    return modified.size() >= 16 ? modified.substr(11, 5) : "";
}

SessionStore::SessionStore(double ttl_seconds, Clock clock, std::size_t max_live)
    : ttl_(ttl_seconds), clock_(std::move(clock)), max_live_(max_live) {
    if (!clock_) {
        clock_ = [] {
            return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
    }
}

void SessionStore::drop_expired() {
    const double now = clock_();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (now - it->second.created_at > ttl_) {
            confirm_locks_.erase(it->first);
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

std::string SessionStore::create(ScanSession session) {
    std::lock_guard lock(mutex_);
    drop_expired();
    // Evicts the session with the smallest created_at, one per pass, until there is room; with
    // max_live 16 and 16 live sessions, exactly one is dropped. A max_live of zero stops once the
    // map is empty.
    while (!sessions_.empty() && sessions_.size() >= max_live_) {
        auto oldest = sessions_.begin();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            if (it->second.created_at < oldest->second.created_at) oldest = it;
        }
        confirm_locks_.erase(oldest->first);
        sessions_.erase(oldest);
    }
    std::string token;
    do {
        token = crypto::base64url_encode(crypto::random_bytes(32));
        while (!token.empty() && token.back() == '=') token.pop_back();
    } while (sessions_.count(token) != 0 || consumed_.count(token) != 0);
    // created_at is stamped here and replaces any value the caller set, so the TTL runs from the
    // moment of storage.
    session.created_at = clock_();
    sessions_.emplace(token, std::move(session));
    return token;
}

// The caller must hold mutex_. A reused token reports "already consumed" rather than "unknown"
// because consumed is checked first. An expired session is erased here. The returned reference
// points into sessions_ and is valid only while the lock is held.
ScanSession& SessionStore::lookup(const std::string& token) {
    if (consumed_.count(token) != 0) throw SessionConflict("scan token already consumed");
    const auto found = sessions_.find(token);
    if (found == sessions_.end()) throw SessionConflict("unknown scan token");
    if (clock_() - found->second.created_at > ttl_) {
        confirm_locks_.erase(token);
        sessions_.erase(found);
        throw SessionConflict("scan token expired");
    }
    return found->second;
}

ScanSession SessionStore::get(const std::string& token) {
    std::lock_guard lock(mutex_);
    return lookup(token);
}

ScanSession SessionStore::set_preview(const std::string& token, const std::string& preview) {
    std::lock_guard lock(mutex_);
    ScanSession& session = lookup(token);
    session.preview = preview;
    return session;
}

ScanSession SessionStore::set_report_selection(const std::string& token, const std::array<std::int64_t, 3>& counts) {
    std::lock_guard lock(mutex_);
    ScanSession& session = lookup(token);
    session.selected_counts = counts;
    return session;
}

ScanSession SessionStore::mark_diary_written(const std::string& token, const std::string& diary_file) {
    std::lock_guard lock(mutex_);
    ScanSession& session = lookup(token);
    session.diary_written = true;
    session.diary_file = diary_file;
    session.obsidian_sync_state = "disabled";
    return session;
}

ScanSession SessionStore::mark_snapshot_committed(const std::string& token) {
    std::lock_guard lock(mutex_);
    ScanSession& session = lookup(token);
    session.snapshot_committed = true;
    return session;
}

// lookup runs first, so an unknown, expired or already consumed token throws and nothing is marked
// consumed.
void SessionStore::consume(const std::string& token) {
    std::lock_guard lock(mutex_);
    lookup(token);
    sessions_.erase(token);
    confirm_locks_.erase(token);
    consumed_.insert(token);
}

// operator[] creates an entry even for a token with no session. The mutex is shared-owned, so a
// caller's copy stays usable after consume or expiry erases the map entry.
std::shared_ptr<std::mutex> SessionStore::confirm_lock(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto& entry = confirm_locks_[token];
    if (!entry) entry = std::make_shared<std::mutex>();
    return entry;
}

std::size_t SessionStore::live() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

}  // namespace tallwick::web
