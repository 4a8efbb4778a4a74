#include "base/exception.h"

#include <dlfcn.h>

#include <atomic>
#include <boost/stacktrace.hpp>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/escape.h"

namespace base {

class Stack {
 public:
  explicit Stack(boost::stacktrace::stacktrace trace)
      : trace_(std::move(trace)) {}
  const boost::stacktrace::stacktrace& Trace() const { return trace_; }

 private:
  boost::stacktrace::stacktrace trace_;
};

namespace {

// Deep enough for any road through the program, from the thread's start to
// the place that raises.
constexpr std::size_t kMax_Frames = 64;

// Written once before the server threads start, read by every report.
std::atomic<bool> stack_names{false};

std::string Hex(std::size_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%zx", value);
  return buffer;
}

std::string Hex(const void* address) {
  return Hex(reinterpret_cast<std::size_t>(address));
}

// "file+0xoffset" of a code address: the last element of the loaded file's
// name and the address's offset from the file's load address. dladdr only
// walks the loader's own tables: no debug information is read. The bare
// address when no loaded file holds it.
std::string Module_Offset(const void* address) {
  Dl_info info{};
  if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fbase == nullptr) {
    return Hex(address);
  }
  std::string_view file = info.dli_fname;
  file.remove_prefix(file.rfind('/') + 1);
  std::string text(file);
  text += '+';
  text += Hex(reinterpret_cast<std::size_t>(address) -
              reinterpret_cast<std::size_t>(info.dli_fbase));
  return text;
}

// Which lines of the heading a text tells: a line that has told the
// message (or the detail) in its own words tells it once.
enum class Heading_Lines { kAll, kNo_Message, kName_Only };

// The lines of the information before the stack.
std::string Heading(const std::string& name, std::string_view message,
                    const std::string& detail,
                    Heading_Lines lines = Heading_Lines::kAll) {
  std::string text = "Exception name: " + name;
  if (lines == Heading_Lines::kAll) {
    text += "\nMessage: ";
    text.append(message);
  }
  if (!detail.empty() && lines != Heading_Lines::kName_Only) {
    text += "\nDetail: " + detail;
  }
  text += '\n';
  return text;
}

// A text that may hold a request's (a path, a name) as an error line shows
// it: cut, and escaped so that it cannot start a line of its own.
std::string Log_Field(std::string_view text) {
  std::string field;
  Append_Field(field, text, Escaping::kLog_Line);
  return field;
}

// Reports of every kind, with the message and the detail made fit for an
// error line when log_line is set.
Report Describe(const std::exception_ptr& error, Stack_Text stack_text,
                bool log_line, Heading_Lines lines);

Report Foreign(std::string name, std::string message, Stack_Text stack_text,
               bool log_line, Heading_Lines lines) {
  if (stack_text == Stack_Text::kNone) {
    if (log_line) message = Log_Field(message);
    return Report{name, message, Heading(name, message, "", lines), "", false};
  }
  // A standard exception has no stack of its own: describe it with the stack
  // of the place that reports it.
  return Describe(
      std::make_exception_ptr(Exception(std::move(name), std::move(message))),
      stack_text, log_line, lines);
}

Report Describe(const std::exception_ptr& error, Stack_Text stack_text,
                bool log_line, Heading_Lines lines) {
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    const std::string message = log_line ? Log_Field(e.Message()) : e.Message();
    const std::string detail = log_line ? Log_Field(e.Detail()) : e.Detail();
    Report report{e.Name(),
                  message,
                  Heading(e.Name(), message, detail, lines),
                  "",
                  e.Caused_By_Request(),
                  e.Blame(),
                  e.Place()};
    if (stack_text == Stack_Text::kFull) {
      report.information += e.Stack_Addresses();
      if (Stack_Names_On()) report.stack = e.Symbolic_Stack();
    }
    return report;
  } catch (const std::bad_alloc& e) {
    return Foreign("STORAGE_ERROR", e.what(), stack_text, log_line, lines);
  } catch (const std::out_of_range& e) {
    return Foreign("CONSTRAINT_ERROR", e.what(), stack_text, log_line, lines);
  } catch (const std::invalid_argument& e) {
    return Foreign("CONSTRAINT_ERROR", e.what(), stack_text, log_line, lines);
  } catch (const std::system_error& e) {
    return Foreign("USE_ERROR", e.what(), stack_text, log_line, lines);
  } catch (const std::exception& e) {
    return Foreign("PROGRAM_ERROR", e.what(), stack_text, log_line, lines);
  } catch (...) {
    return Foreign("PROGRAM_ERROR", "unknown exception", stack_text, log_line,
                   lines);
  }
}

}  // namespace

// Out of line in every build type, and the stack is taken in this frame
// itself: skipping it leaves the stack starting at whoever constructs the
// exception, however much the optimiser inlines around it. Only the return
// addresses are taken here.
[[gnu::noinline]] Exception::Exception(std::string name, std::string message,
                                       Cause cause)
    : name_(std::move(name)),
      message_(std::move(message)),
      cause_(cause),
      stack_(std::make_shared<Stack>(
          boost::stacktrace::stacktrace(1, kMax_Frames))) {}

[[gnu::noinline]] Exception::Exception(std::string name, std::string message,
                                       std::string detail, Cause cause)
    : name_(std::move(name)),
      message_(std::move(message)),
      detail_(std::move(detail)),
      cause_(cause),
      stack_(std::make_shared<Stack>(
          boost::stacktrace::stacktrace(1, kMax_Frames))) {}

Exception::~Exception() = default;

Exception Exception::Unshared_Copy() const {
  Exception copy(*this);
  if (stack_) copy.stack_ = std::make_shared<const Stack>(*stack_);
  return copy;
}

std::uintptr_t Exception::Place() const {
  const boost::stacktrace::stacktrace& trace = stack_->Trace();
  if (trace.empty()) return 0;
  return reinterpret_cast<std::uintptr_t>(trace[0].address());
}

std::string Exception::Information() const {
  return Heading(name_, message_, detail_) + Stack_Addresses();
}

std::string Exception::Stack_Addresses() const {
  std::string text = "Call stack traceback locations:\n";
  const bool names = Stack_Names_On();
  bool first = true;
  for (const auto& frame : stack_->Trace()) {
    if (!first) text += ' ';
    text += names ? Hex(frame.address()) : Module_Offset(frame.address());
    first = false;
  }
  text += '\n';
  return text;
}

namespace {

// Resolves call stacks on one thread of its own. The resolver keeps its
// tables (tens of MiB, read from the program's debug sections) per thread
// and never frees them, not even when the thread ends: resolved on the
// request threads, every thread that ever wrote a stack kept its own copy.
// Thread-safe.
class Symbolizer {
 public:
  Symbolizer() : thread_([this] { Run(); }) {}
  ~Symbolizer() {
    gone_.store(true);
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  // What job returns, computed on the symbolizer's thread (on the caller's
  // once the process is past the symbolizer's end).
  static std::string Resolve(const std::function<std::string()>& job) {
    if (gone_.load()) return job();
    static Symbolizer symbolizer;
    std::packaged_task<std::string()> task(job);
    std::future<std::string> result = task.get_future();
    {
      std::lock_guard<std::mutex> lock(symbolizer.mu_);
      if (symbolizer.stopping_) return job();
      symbolizer.jobs_.push_back(std::move(task));
    }
    symbolizer.wake_.notify_one();
    return result.get();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::packaged_task<std::string()> task = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      task();
      lock.lock();
    }
  }

  // Trivially destructible, so it may be read after the object is gone.
  static inline std::atomic<bool> gone_{false};
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<std::string()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::string Exception::Symbolic_Stack() const {
  return Symbolizer::Resolve([this] { return Resolve_Stack(); });
}

std::string Exception::Resolve_Stack() const {
  std::string text;
  for (const auto& frame : stack_->Trace()) {
    std::string routine = frame.name();
    std::string file = frame.source_file();
    std::size_t line = frame.source_line();
    text += Hex(frame.address());
    text += " in ";
    text += routine.empty() ? "??" : routine;
    text += " at ";
    if (file.empty()) {
      text += "??:0";
    } else {
      text += file + ":" + std::to_string(line);
    }
    text += '\n';
  }
  return text;
}

void Set_Stack_Names(bool on) { stack_names.store(on); }

bool Stack_Names_On() { return stack_names.load(); }

Report Describe(const std::exception_ptr& error, Stack_Text stack_text) {
  return Describe(error, stack_text, false, Heading_Lines::kAll);
}

std::string Error_Text(const std::exception_ptr& error) {
  const Report report =
      Describe(error, Stack_Text::kFull, true, Heading_Lines::kNo_Message);
  // The first line names the message and the kind of error together.
  return report.message + " - " + report.information + report.stack;
}

std::string Error_Details(const std::exception_ptr& error) {
  const Report report =
      Describe(error, Stack_Text::kFull, true, Heading_Lines::kName_Only);
  return report.information + report.stack;
}

std::string Error_Line(const Report& report) {
  std::string line = report.name;
  line += ": ";
  Append_Field(line, report.message, Escaping::kLog_Line);
  return line;
}

}  // namespace base
