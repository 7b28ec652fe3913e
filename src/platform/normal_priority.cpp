/*
 * Runs tasks on one thread made by the constructor, so threads it makes inherit that thread's
 * priority. Run queues a wrapper under the mutex, wakes the loop and blocks on a future until the
 * wrapper has run. The loop takes tasks one at a time, in order, releasing the mutex while each
 * runs.
 */
#include "platform/normal_priority.h"

#include <exception>
#include <future>
#include <utility>

namespace revanto {

// thread_ is declared after the mutex, condition variable and queue, so they exist before Loop
// starts.
NormalPriorityLauncher::NormalPriorityLauncher() : thread_([this] { Loop(); }) {}

NormalPriorityLauncher::~NormalPriorityLauncher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void NormalPriorityLauncher::Loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
        if (tasks_.empty()) {
            return;  // stopping, and nobody waits for anything
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        // Unlocked while the task runs, so other threads can queue theirs meanwhile.
        lock.unlock();
        task();
        lock.lock();
    }
}

void NormalPriorityLauncher::Run(const std::function<void()>& task) {
    std::promise<void> done;
    std::future<void> outcome = done.get_future();
    {
        std::lock_guard lock(mutex_);
        // Capturing task and done by reference holds because Run does not return before
        // outcome.get() sees the result.
        tasks_.emplace_back([&task, &done] {
            try {
                task();
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
    }
    changed_.notify_all();
    outcome.get();
}

std::thread NormalPriorityLauncher::StartThread(std::function<void()> body) {
    std::thread made;
    Run([&] { made = std::thread(std::move(body)); });
    return made;
}

std::thread StartThreadAtNormalPriority(NormalPriorityLauncher* launcher, std::function<void()> body) {
    if (launcher == nullptr) {
        // Without a launcher the thread inherits the calling thread's priority.
        return std::thread(std::move(body));
    }
    return launcher->StartThread(std::move(body));
}

}  // namespace revanto
