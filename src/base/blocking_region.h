#ifndef BASE_BLOCKING_REGION_H_
#define BASE_BLOCKING_REGION_H_

namespace base {

// What a thread pool does when one of its threads enters and leaves a long
// wait that uses no processor (a thumbnail build slot, say), so that it can
// let another thread take the place the waiting one holds. Both calls come
// from the waiting thread itself. Implementations are thread-safe.
class Blocking_Hooks {
 public:
  virtual ~Blocking_Hooks() = default;
  virtual void Enter_Blocking() = 0;
  virtual void Leave_Blocking() = 0;
  // True once the pool stops and will wait no longer for its threads.
  virtual bool Stopping() const { return false; }
};

// True when the pool of the calling thread stops: a long wait (a reply of
// a mail server, say) gives up. False on a thread without hooks. Never
// throws.
bool Blocking_Stop_Requested();

// Installs hooks for the calling thread for the life of the object, and
// puts back the ones it replaced. One thread only.
class Scoped_Blocking_Hooks {
 public:
  explicit Scoped_Blocking_Hooks(Blocking_Hooks* hooks);
  ~Scoped_Blocking_Hooks();
  Scoped_Blocking_Hooks(const Scoped_Blocking_Hooks&) = delete;
  Scoped_Blocking_Hooks& operator=(const Scoped_Blocking_Hooks&) = delete;

 private:
  Blocking_Hooks* previous_;
};

// Marks a long wait of the calling thread: tells the thread's hooks, if
// any, on entry and on exit. Nested regions tell only the outermost.
// One thread only; never throws.
class Blocking_Region {
 public:
  Blocking_Region();
  ~Blocking_Region();
  Blocking_Region(const Blocking_Region&) = delete;
  Blocking_Region& operator=(const Blocking_Region&) = delete;

 private:
  Blocking_Hooks* hooks_;
};

}  // namespace base

#endif  // BASE_BLOCKING_REGION_H_
