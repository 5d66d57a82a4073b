#pragma once

// Automatic preparation of weekly and monthly reviews after a scheduled run.

#include <string>

namespace tallwick {

class ReviewPreparer {
public:
    virtual ~ReviewPreparer() = default;
    // Prepares the reviews whose period ends on `report_date` (a Sunday, the last day of a month).
    virtual void maybe_prepare(const std::string& report_date, bool auto_weekly, bool auto_monthly) = 0;
};

}  // namespace tallwick
