/*
 * Hands out single-use random tokens, each standing for a canonicalised folder, kept in a
 * mutex-guarded map with an expiry taken from the injected clock. register_folder resolves the
 * folder before taking the lock and then stores the grant. consume removes the grant under the
 * lock and resolves the folder again outside it, so a folder deleted after registration fails at
 * that point. Expired grants are purged on every call.
 */
#include "preferences/export_destinations.h"

#include "base/crypto.h"
#include "base/fs.h"

#include <chrono>

namespace tallwick {
namespace {

std::filesystem::path resolved_folder(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path resolved = std::filesystem::canonical(fs::expand_user(path), ec);
    if (ec || !std::filesystem::is_directory(resolved, ec)) throw ExportDestinationError("destination_invalid");
    return resolved;
}

double monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

ExportDestinationRegistry::ExportDestinationRegistry(long ttl_seconds, Clock clock)
    : ttl_seconds_(ttl_seconds), clock_(clock ? std::move(clock) : Clock(monotonic_seconds)) {
    if (ttl_seconds <= 0) throw ValueError("ttl_seconds must be a positive integer");
}

void ExportDestinationRegistry::drop_expired(double now) {
    // A grant whose expiry equals now counts as expired: with a ttl of 300 registered at 100,
    // consume at 400 fails.
    std::erase_if(grants_, [now](const auto& grant) { return grant.second.second <= now; });
}

ExportGrant ExportDestinationRegistry::register_folder(const std::filesystem::path& path) {
    const std::filesystem::path folder = resolved_folder(path);  // never under the lock
    ExportGrant grant{crypto::random_token(), fs::to_utf8(folder)};
    const double now = clock_();
    std::lock_guard guard(mutex_);
    drop_expired(now);
    grants_[grant.destination_id] = {folder, now + static_cast<double>(ttl_seconds_)};
    return grant;
}

std::filesystem::path ExportDestinationRegistry::consume(const std::string& destination_id) {
    if (destination_id.empty()) throw ExportDestinationError("destination_not_found");
    const double now = clock_();
    std::filesystem::path folder;
    {
        std::lock_guard guard(mutex_);
        drop_expired(now);
        const auto it = grants_.find(destination_id);
        if (it == grants_.end()) throw ExportDestinationError("destination_not_found");
        folder = it->second.first;
        // The grant is erased before the folder is resolved again, so even a grant whose folder no
        // longer resolves cannot be used twice.
        grants_.erase(it);
    }
    return resolved_folder(folder);
}

}  // namespace tallwick
