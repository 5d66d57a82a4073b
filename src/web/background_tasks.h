#pragma once

// Long work started by a request (a run, a resume, a notification retry) runs on a thread of its
// own while the request answers at once. Every thread is joined: finished ones when the next task
// starts, the rest when the application ends. A task that throws is logged by its action's name
// and the type of what it threw, never its text; for a pipeline task the run is then marked failed
// unless the pipeline recorded an outcome itself.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tallwick::web {

class BackgroundTasks {
public:
    // Called with the run id when a pipeline task throws.
    using FailureRecorder = std::function<void(const std::string& action, const std::string& run_id)>;

    explicit BackgroundTasks(FailureRecorder record_failure);
    ~BackgroundTasks();  // joins every task
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;

    // `pipeline_run_id` marks a task of the daily pipeline for that run.
    void start(const std::string& action, std::function<void()> target,
               std::optional<std::string> pipeline_run_id = std::nullopt);

    // Waits up to `timeout` for the running tasks; true when none is left.
    bool wait_idle(std::chrono::milliseconds timeout);
    std::size_t running() const;

private:
    struct Task {
        std::thread thread;
        bool done = false;
    };
    void join_finished();

    FailureRecorder record_failure_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::list<std::shared_ptr<Task>> tasks_;
};

}  // namespace tallwick::web
