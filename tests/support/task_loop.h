// A message loop of its own for tests: one thread runs posted tasks and timed
// tasks in turn, as the window's or the headless program's loop does, so that
// a device session is driven from one thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

class TaskLoop final {
public:
    TaskLoop() : m_thread([this] { Run(); }) {}
    ~TaskLoop() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bStop = true;
        }
        m_wake.notify_one();
        m_thread.join();
    }

    template <typename F>
    auto Call(F task) -> decltype(task()) {
        std::packaged_task<decltype(task())()> packaged(std::move(task));
        auto result = packaged.get_future();
        Post([&packaged] { packaged(); });
        return result.get();
    }
    void Post(std::function<void()> task) {
        PostAt(std::chrono::steady_clock::now(), std::move(task));
    }
    void PostAt(std::chrono::steady_clock::time_point when, std::function<void()> task) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_tasks.emplace(when, std::move(task));
        }
        m_wake.notify_one();
    }

private:
    void Run() {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_bStop) {
            if (m_tasks.empty()) {
                m_wake.wait(lock);
                continue;
            }
            const auto first = m_tasks.begin();
            if (first->first > std::chrono::steady_clock::now()) {
                m_wake.wait_until(lock, first->first);
                continue;
            }
            auto task = std::move(first->second);
            m_tasks.erase(first);
            lock.unlock();
            task();
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> m_tasks;
    bool m_bStop = false;
    std::thread m_thread;
};
