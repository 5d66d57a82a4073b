#pragma once

// The notification secrets (the group robot's webhook address, the mail authorisation code) kept
// sealed for this user, so that runs started by the daily timer or at login, which do not inherit
// the shell's environment, still notify. A secret in the environment always wins over a saved one.

#include "notify/notifier.h"
#include "platform/secret_protector.h"

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

namespace tallwick {

class NotificationSecretStore {
public:
    // The two secrets: "wecom_webhook" and "qq_email_auth_code".
    static bool is_kind(const std::string& kind);

    NotificationSecretStore(std::filesystem::path path, std::shared_ptr<SecretProtector> protector);

    // The saved secret, or empty when none is saved or it cannot be opened by this user.
    std::string load(const std::string& kind) const;
    // Seals and saves; the file is replaced atomically with mode 0600. Throws IoError.
    void save(const std::string& kind, const std::string& secret) const;

private:
    std::filesystem::path path_;
    std::shared_ptr<SecretProtector> protector_;
};

// The notifier in use, swapped when its secret changes while runs and requests hold on to it.
class SwappableNotifier final : public Notifier {
public:
    explicit SwappableNotifier(std::shared_ptr<Notifier> inner) : inner_(std::move(inner)) {}
    void set(std::shared_ptr<Notifier> inner);
    std::shared_ptr<Notifier> get() const;

    void send_summary(const RunSummary& summary) override { get()->send_summary(summary); }
    void send_review(const std::string& label, const std::string& start, const std::string& end) override {
        get()->send_review(label, start, end);
    }
    void send_review_ready(const std::string& label, const std::string& start, const std::string& end) override {
        get()->send_review_ready(label, start, end);
    }
    bool is_null() const override { return get()->is_null(); }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<Notifier> inner_;
};

}  // namespace tallwick
