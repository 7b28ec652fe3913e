/*
 * Tests MainThreadQueue: a Call or Invoke made from another thread runs on the thread that created
 * the queue once that thread serves it with RunUntil or RunPending, and the caller blocks until
 * the call has finished. Exceptions thrown by a call reach its caller, a call made on the main
 * thread runs at once without queueing, and RunUntil with nothing queued returns at its deadline.
 */
#include "app/main_thread_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace revanto {
namespace {

using namespace std::chrono_literals;

TEST(MainThreadQueue, CallsRunOnTheMainThreadAndTheCallerWaits) {
    MainThreadQueue queue;
    const std::thread::id mainThread = std::this_thread::get_id();
    std::vector<int> order;
    std::atomic<bool> workerDone{false};
    std::thread worker([&] {
        for (int i = 0; i < 5; ++i) {
            queue.Call([&, i] {
                EXPECT_EQ(std::this_thread::get_id(), mainThread);
                order.push_back(i);
            });
            // The call has finished before Call returns.
            EXPECT_EQ(order.size(), static_cast<size_t>(i + 1));
        }
        EXPECT_EQ(queue.Invoke([] { return std::string("answer"); }), "answer");
        workerDone = true;
    });
    // The ten-second deadline bounds the serving loop, so a call that never arrives fails the test
    // instead of hanging it.
    const auto deadline = MainThreadQueue::Clock::now() + 10s;
    while (!workerDone && MainThreadQueue::Clock::now() < deadline) {
        queue.RunUntil(MainThreadQueue::Clock::now() + 10ms);
    }
    worker.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(MainThreadQueue, ExceptionsReachTheCaller) {
    MainThreadQueue queue;
    std::string caught;
    std::thread worker([&] {
        try {
            queue.Call([] { throw std::runtime_error("from the main thread"); });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
    });
    // RunUntil returns how many calls it ran, so serving stops once the throwing call has run.
    while (queue.RunUntil(MainThreadQueue::Clock::now() + 50ms) == 0) {
    }
    worker.join();
    EXPECT_EQ(caught, "from the main thread");
}

TEST(MainThreadQueue, CallOnTheMainThreadRunsAtOnce) {
    MainThreadQueue queue;
    EXPECT_TRUE(queue.IsMainThread());
    int ran = 0;
    queue.Call([&] { ++ran; });
    EXPECT_EQ(ran, 1);
    // The direct call queued nothing, so RunPending finds no work.
    EXPECT_EQ(queue.RunPending(), 0);
}

TEST(MainThreadQueue, NothingQueuedReturnsAtTheDeadline) {
    MainThreadQueue queue;
    EXPECT_EQ(queue.RunUntil(MainThreadQueue::Clock::now() + 20ms), 0);
    EXPECT_EQ(queue.RunPending(), 0);
}

}  // namespace
}  // namespace revanto
