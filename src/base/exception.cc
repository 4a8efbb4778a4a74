#include "base/exception.h"

#include <boost/stacktrace.hpp>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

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

std::string Hex(const void* address) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "0x%zx",
                reinterpret_cast<std::size_t>(address));
  return buffer;
}

Report Foreign(std::string name, std::string message) {
  // A standard exception has no stack of its own: describe it with the stack
  // of the place that reports it.
  Exception wrapper(std::move(name), std::move(message));
  return Report{wrapper.Name(), wrapper.Message(), wrapper.Information(),
                wrapper.Symbolic_Stack()};
}

}  // namespace

// Out of line in every build type, and the stack is taken in this frame
// itself: skipping it leaves the stack starting at whoever constructs the
// exception, however much the optimiser inlines around it.
[[gnu::noinline]] Exception::Exception(std::string name, std::string message)
    : name_(std::move(name)),
      message_(std::move(message)),
      stack_(std::make_shared<Stack>(boost::stacktrace::stacktrace(1, 64))) {}

[[gnu::noinline]] Exception::Exception(std::string name, std::string message,
                                       std::string detail)
    : name_(std::move(name)),
      message_(std::move(message)),
      detail_(std::move(detail)),
      stack_(std::make_shared<Stack>(boost::stacktrace::stacktrace(1, 64))) {}

Exception::~Exception() = default;

std::string Exception::Information() const {
  std::string text = "Exception name: " + name_ + "\nMessage: " + message_;
  if (!detail_.empty()) text += "\nDetail: " + detail_;
  text += "\nCall stack traceback locations:\n";
  bool first = true;
  for (const auto& frame : stack_->Trace()) {
    if (!first) text += ' ';
    text += Hex(frame.address());
    first = false;
  }
  text += '\n';
  return text;
}

std::string Exception::Symbolic_Stack() const {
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

Report Describe(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const Exception& e) {
    return Report{e.Name(), e.Message(), e.Information(), e.Symbolic_Stack()};
  } catch (const std::bad_alloc& e) {
    return Foreign("STORAGE_ERROR", e.what());
  } catch (const std::out_of_range& e) {
    return Foreign("CONSTRAINT_ERROR", e.what());
  } catch (const std::invalid_argument& e) {
    return Foreign("CONSTRAINT_ERROR", e.what());
  } catch (const std::system_error& e) {
    return Foreign("USE_ERROR", e.what());
  } catch (const std::exception& e) {
    return Foreign("PROGRAM_ERROR", e.what());
  } catch (...) {
    return Foreign("PROGRAM_ERROR", "unknown exception");
  }
}

std::string Error_Text(const std::exception_ptr& error) {
  Report report = Describe(error);
  return report.message + report.information + report.stack;
}

}  // namespace base
