// A gate that holds test threads until the test lets them through.
#ifndef TESTS_SUPPORT_GATE_H_
#define TESTS_SUPPORT_GATE_H_

#include <condition_variable>
#include <mutex>

namespace test_support {

// Holds the threads that wait on it until it opens. Thread-safe.
class Gate {
 public:
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_GATE_H_
