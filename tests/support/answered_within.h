#pragma once
// A call that must answer within a limit, run so that a call that does not
// cannot hang the test.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace quiltane::test {

template <class T>
struct Timed {
  T value;
  std::chrono::milliseconds took;
};

// Runs `call` on a thread of its own: its value and how long it took, or none
// when it had not answered within `wait`. A call still running then is let go
// by `release` (which resumes whatever holds it up) and waited for, so that it
// ends before the test does.
template <class T>
std::optional<Timed<T>> answered_within(const std::function<T()>& call, std::chrono::milliseconds wait,
                                        const std::function<void()>& release) {
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<Timed<T>> done;
  std::thread thread([&] {
    const auto began = Clock::now();
    T value = call();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    {
      const std::lock_guard lock(mutex);
      done = Timed<T>{std::move(value), took};
    }
    answered.notify_all();
  });
  std::optional<Timed<T>> result;
  {
    std::unique_lock lock(mutex);
    if (answered.wait_for(lock, wait, [&] { return done.has_value(); })) result = done;
  }
  if (!result) release();
  thread.join();
  return result;
}

}  // namespace quiltane::test
