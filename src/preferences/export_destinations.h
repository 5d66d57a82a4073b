#pragma once

// Turns a folder that the person picked in the window's native dialog into a short-lived,
// single-use grant that the brief export consumes, so that the page never names a folder for
// writing itself. Grants live in memory only.

#include "base/errors.h"

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace tallwick {

class ExportDestinationError : public Error {
public:
    // "destination_invalid" or "destination_not_found".
    explicit ExportDestinationError(std::string code) : Error(code), code_(std::move(code)) {}
    const std::string& code() const { return code_; }

private:
    std::string code_;
};

struct ExportGrant {
    std::string destination_id;  // 43 URL-safe characters
    std::string display_path;    // the resolved folder, for display
};

class ExportDestinationRegistry {
public:
    using Clock = std::function<double()>;  // monotonic seconds

    // Throws ValueError "ttl_seconds must be a positive integer" for a time-to-live below 1.
    explicit ExportDestinationRegistry(long ttl_seconds = 300, Clock clock = {});

    // Throws ExportDestinationError("destination_invalid") when `path` is no existing directory.
    ExportGrant register_folder(const std::filesystem::path& path);
    // The granted folder, resolved again; usable once and only strictly before its expiry.
    std::filesystem::path consume(const std::string& destination_id);

private:
    void drop_expired(double now);

    long ttl_seconds_;
    Clock clock_;
    std::mutex mutex_;
    std::map<std::string, std::pair<std::filesystem::path, double>> grants_;
};

}  // namespace tallwick
