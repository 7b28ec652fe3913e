#pragma once
// Work done at the process's normal priority on behalf of a thread that has lowered its own.
//
// Threads and processes inherit the priority (the nice value) of the thread that makes them, and a thread that has
// lowered its own priority cannot raise it again without a privilege. So a worker that runs below normal makes its
// threads and starts its programs through a NormalPriorityLauncher made beforehand on a thread of normal priority:
// the launcher's own thread keeps the priority it was made with, and everything made there inherits that.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace revanto {

class NormalPriorityLauncher {
public:
    // Starts the launcher's thread, which takes the calling thread's priority: make it on a thread of normal
    // priority, before that thread lowers its own.
    NormalPriorityLauncher();
    // Waits for the task under way, if any, and ends the thread.
    ~NormalPriorityLauncher();
    NormalPriorityLauncher(const NormalPriorityLauncher&) = delete;
    NormalPriorityLauncher& operator=(const NormalPriorityLauncher&) = delete;

    // Runs `task` on the launcher's thread and waits for it; an exception it throws is thrown here.
    void Run(const std::function<void()>& task);
    // A thread running `body`, made on the launcher's thread, so at its priority.
    std::thread StartThread(std::function<void()> body);

private:
    void Loop();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

// Makes a thread for `body`: on the launcher when there is one, otherwise on the calling thread.
std::thread StartThreadAtNormalPriority(NormalPriorityLauncher* launcher, std::function<void()> body);

}  // namespace revanto
