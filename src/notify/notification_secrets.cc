/*
 * Keeps each notification secret as a protector-sealed, base64-encoded string under its kind in
 * one JSON file with a version number, and holds the notifier in use under a mutex. Loading yields
 * empty instead of throwing for file, parse or decoding problems. Saving reads the existing file
 * first so the other kind's secret survives.
 */
#include "notify/notification_secrets.h"

#include "base/crypto.h"
#include "base/errors.h"
#include "base/fs.h"
#include "base/json.h"

namespace tallwick {
namespace {

std::string description_of(const std::string& kind) { return "Tallwick notification " + kind; }

}  // namespace

bool NotificationSecretStore::is_kind(const std::string& kind) {
    return kind == "wecom_webhook" || kind == "qq_email_auth_code";
}

NotificationSecretStore::NotificationSecretStore(std::filesystem::path path, std::shared_ptr<SecretProtector> protector)
    : path_(std::move(path)), protector_(std::move(protector)) {}

std::string NotificationSecretStore::load(const std::string& kind) const {
    if (!is_kind(kind)) return "";
    try {
        const Json data = parse_json(fs::read_file(path_));
        const Json& sealed = member(data, kind);
        if (!is_string(sealed)) return "";
        const auto blob = crypto::base64_decode(sealed.get<std::string>());
        // A stored value that is not valid base64 yields empty rather than an error.
        return blob ? protector_->unprotect(*blob, description_of(kind)) : "";
    } catch (const Error&) {
        // Missing, damaged or sealed by someone else: nothing saved that this user can use.
        return "";
    }
}

void NotificationSecretStore::save(const std::string& kind, const std::string& secret) const {
    if (!is_kind(kind)) throw ValueError("invalid notification secret");
    Json data = Json::object();
    try {
        data = parse_json(fs::read_file(path_));
        // Only a missing, damaged or non-object file is replaced by a fresh object; otherwise all
        // existing members are kept and only "version" and this kind are overwritten.
        if (!is_object(data)) data = Json::object();
    } catch (const Error&) {
        data = Json::object();
    }
    data["version"] = 1;
    data[kind] = crypto::base64_encode(protector_->protect(secret, description_of(kind)));
    fs::ensure_directory(path_.parent_path());
    fs::atomic_write(path_, dump(data), fs::Sync::kYes, 0600);
}

void SwappableNotifier::set(std::shared_ptr<Notifier> inner) {
    std::lock_guard guard(mutex_);
    inner_ = std::move(inner);
}

// Returns a copy of the shared pointer, so a notifier swapped out during a send stays alive until
// that send returns.
std::shared_ptr<Notifier> SwappableNotifier::get() const {
    std::lock_guard guard(mutex_);
    return inner_;
}

}  // namespace tallwick
