/*
 * Runs each task on its own thread and keeps shared Task records in a list guarded by a mutex;
 * each thread marks its record done when it ends. start first joins threads that have already
 * finished, wait_idle waits on the condition variable until every record is done, and the
 * destructor joins whatever is left.
 */
#include "web/background_tasks.h"

#include <cstdio>
#include <typeinfo>

namespace tallwick::web {
namespace {

// Must be called inside a catch block: it rethrows the current exception only to read its dynamic
// type name, whose spelling is implementation-defined.
std::string type_name_of_current_exception() {
    try {
        throw;
    } catch (const std::exception& e) {
        return typeid(e).name();
    } catch (...) {
        return "unknown";
    }
}

}  // namespace

BackgroundTasks::BackgroundTasks(FailureRecorder record_failure) : record_failure_(std::move(record_failure)) {}

BackgroundTasks::~BackgroundTasks() {
    // The list is swapped out under the lock and joined outside it, because a finishing thread
    // takes the same mutex to mark itself done.
    std::list<std::shared_ptr<Task>> tasks;
    {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
    }
    for (const auto& task : tasks) {
        if (task->thread.joinable()) task->thread.join();
    }
}

void BackgroundTasks::start(const std::string& action, std::function<void()> target,
                            std::optional<std::string> pipeline_run_id) {
    join_finished();
    auto task = std::make_shared<Task>();
    // The record is pushed and its thread started under the lock, so the thread's final lock waits
    // until the record is in the list.
    std::lock_guard lock(mutex_);
    tasks_.push_back(task);
    task->thread = std::thread([this, task, action, target = std::move(target), run_id = std::move(pipeline_run_id)] {
        try {
            target();
        } catch (...) {
            std::fprintf(stderr, "background action=%s failed type=%s\n", action.c_str(),
                         type_name_of_current_exception().c_str());
            if (run_id && record_failure_) {
                try {
                    record_failure_(action, *run_id);
                } catch (...) {
                    std::fprintf(stderr, "background action=%s audit_failed type=%s\n", action.c_str(),
                                 type_name_of_current_exception().c_str());
                }
            }
        }
        // done is set under the mutex and announced to wait_idle; the thread itself is joined
        // later by join_finished or the destructor.
        std::lock_guard done_lock(mutex_);
        task->done = true;
        changed_.notify_all();
    });
}

void BackgroundTasks::join_finished() {
    std::list<std::shared_ptr<Task>> finished;
    {
        std::lock_guard lock(mutex_);
        for (auto it = tasks_.begin(); it != tasks_.end();) {
            if ((*it)->done) {
                finished.push_back(*it);
                it = tasks_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Joining happens outside the lock; each of these threads has already set done, so the joins
    // return promptly.
    for (const auto& task : finished) task->thread.join();
}

bool BackgroundTasks::wait_idle(std::chrono::milliseconds timeout) {
    {
        std::unique_lock lock(mutex_);
        const bool idle = changed_.wait_for(lock, timeout, [this] {
            for (const auto& task : tasks_) {
                if (!task->done) return false;
            }
            return true;
        });
        if (!idle) return false;
    }
    join_finished();
    return true;
}

std::size_t BackgroundTasks::running() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& task : tasks_) count += task->done ? 0 : 1;
    return count;
}

}  // namespace tallwick::web
