#pragma once

// The one interface through which a run or a review tells the user, outside the program, how it
// went. Exactly one notifier is in use per process; a NullNotifier in use means notifications are
// not configured.

#include "model/run_summary.h"

#include <string>

namespace tallwick {

class Notifier {
public:
    virtual ~Notifier() = default;

    // Throws on delivery failure.
    virtual void send_summary(const RunSummary& summary) = 0;
    // `label` is "周复盘" or "月复盘".
    virtual void send_review(const std::string& label, const std::string& period_start,
                             const std::string& period_end) = 0;
    virtual void send_review_ready(const std::string& label, const std::string& period_start,
                                   const std::string& period_end) = 0;

    // True only for the notifier that sends nothing.
    virtual bool is_null() const { return false; }
};

// Sends nothing; stands for "notifications are not configured".
class NullNotifier final : public Notifier {
public:
    void send_summary(const RunSummary&) override {}
    void send_review(const std::string&, const std::string&, const std::string&) override {}
    void send_review_ready(const std::string&, const std::string&, const std::string&) override {}
    bool is_null() const override { return true; }
};

}  // namespace tallwick
