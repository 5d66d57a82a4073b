#pragma once

// The one error of the data upgrade. It carries a fixed code and nothing else: no exception text
// of a step ever reaches the person.

#include "base/errors.h"

#include <string>

namespace tallwick {

class UpgradeError : public Error {
public:
    // Throws ValueError for a code outside the nine below.
    explicit UpgradeError(const std::string& code);
    const std::string& code() const { return code_; }

    // upgrade_in_progress, upgrade_downgrade_blocked, upgrade_source_invalid, upgrade_backup_failed,
    // upgrade_copy_failed, upgrade_config_invalid, upgrade_healthcheck_failed,
    // upgrade_restore_failed, upgrade_database_failed.
    static bool is_code(const std::string& code);

private:
    std::string code_;
};

}  // namespace tallwick
