/*
 * Runs calls from other threads on the thread that constructed the queue. Call posts a shared
 * Pending record and blocks until RunUntil or RunPending, on that thread, runs it and marks it
 * done. An exception from the call is caught there and rethrown in the waiting caller. A call made
 * on the main thread itself runs at once, so the main thread never waits on its own queue.
 */
#include "app/main_thread_queue.h"

namespace revanto {

MainThreadQueue::MainThreadQueue() : mainThread_(std::this_thread::get_id()) {}

void MainThreadQueue::Call(const std::function<void()>& call) {
    if (IsMainThread()) {
        call();
        return;
    }
    auto pending = std::make_shared<Pending>();
    pending->call = call;
    std::unique_lock lock(mutex_);
    queue_.push_back(pending);
    posted_.notify_one();
    finished_.wait(lock, [&] { return pending->done; });
    if (pending->error) {
        std::rethrow_exception(pending->error);
    }
}

void MainThreadQueue::RunOne(const std::shared_ptr<Pending>& pending) {
    try {
        pending->call();
    } catch (...) {
        pending->error = std::current_exception();
    }
    // Setting done under the mutex ensures the waiter's predicate cannot miss this notify.
    // notify_all wakes every waiting worker, and each one checks its own record.
    std::lock_guard lock(mutex_);
    pending->done = true;
    finished_.notify_all();
}

int MainThreadQueue::RunUntil(Clock::time_point deadline) {
    int ran = 0;
    for (;;) {
        std::shared_ptr<Pending> next;
        {
            std::unique_lock lock(mutex_);
            // Returns how many calls ran once the deadline passes with the queue empty. Each call
            // runs outside the lock, so workers can post meanwhile.
            if (!posted_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) {
                return ran;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        RunOne(next);
        ++ran;
    }
}

int MainThreadQueue::RunPending() {
    int ran = 0;
    for (;;) {
        std::shared_ptr<Pending> next;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) {
                return ran;
            }
            next = std::move(queue_.front());
            queue_.pop_front();
        }
        RunOne(next);
        ++ran;
    }
}

}  // namespace revanto
