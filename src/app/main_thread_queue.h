#pragma once
// A blocking call queue for the front ends that have no Qt event loop (the console, the scripted bridge of the
// tests). The worker posts a call and waits until the main thread has run it; the main thread runs queued calls in
// its loop. The Qt wizard uses QMetaObject::invokeMethod with Qt::BlockingQueuedConnection instead.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

namespace revanto {

class MainThreadQueue {
public:
    using Clock = std::chrono::steady_clock;

    // The thread that constructs the queue is its main thread.
    MainThreadQueue();
    MainThreadQueue(const MainThreadQueue&) = delete;
    MainThreadQueue& operator=(const MainThreadQueue&) = delete;

    // Runs `call` on the main thread and returns when it has finished; an exception it throws is rethrown here.
    // Called on the main thread itself, it runs the call at once (waiting for itself would never end).
    void Call(const std::function<void()>& call);

    // A call with a result.
    template <typename F>
    auto Invoke(F&& f) -> decltype(f()) {
        using R = decltype(f());
        if constexpr (std::is_void_v<R>) {
            Call(std::function<void()>(std::forward<F>(f)));
        } else {
            R result{};
            Call([&] { result = f(); });
            return result;
        }
    }

    // Main thread: runs queued calls, in the order they were posted, until `deadline`; returns how many ran.
    int RunUntil(Clock::time_point deadline);
    // Main thread: runs the calls already queued, without waiting; returns how many ran.
    int RunPending();

    bool IsMainThread() const { return std::this_thread::get_id() == mainThread_; }

private:
    struct Pending {
        std::function<void()> call;
        std::exception_ptr error;
        bool done = false;
    };

    void RunOne(const std::shared_ptr<Pending>& pending);

    const std::thread::id mainThread_;
    std::mutex mutex_;
    std::condition_variable posted_;              // main thread waits for calls
    std::condition_variable finished_;            // callers wait for their call to be done
    std::deque<std::shared_ptr<Pending>> queue_;  // guarded by mutex_
};

}  // namespace revanto
