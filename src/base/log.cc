#include "base/log.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "base/escape.h"
#include "base/mutex.h"

namespace vek::log {

std::atomic<bool> Debug_Log{true};
std::atomic<bool> Info_Log{true};

namespace {

// Null: standard output. Writers copy their share of it under the lock and
// write after it, so that a replaced output is closed only after its last
// line and no write waits for another. A plain mutex, not
// std::atomic<std::shared_ptr>, whose libstdc++ 12 lock ThreadSanitizer
// cannot follow.
base::Mutex output_mu;
std::shared_ptr<std::FILE> output GUARDED_BY(output_mu);

std::shared_ptr<std::FILE> Held_Output() {
  base::MutexLock lock(output_mu);
  return output;
}
// Set once a write to the current output has failed and been told.
std::atomic<bool> failure_reported{false};

// The log has nowhere else to go: standard error gets one line, so a full
// disk or a closed descriptor is not silent, and not a flood either.
void Report_Failure(int error) {
  if (failure_reported.exchange(true)) return;
  std::fprintf(stderr,
               "pelmor: writing the log failed (%s); further log lines may "
               "be lost\n",
               std::strerror(error));
  std::fflush(stderr);
}

void Private_Log(std::string_view prefixed_message) {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  std::tm local{};
  localtime_r(&now.tv_sec, &local);
  std::int64_t nanoseconds = (static_cast<std::int64_t>(local.tm_hour) * 3600 +
                              local.tm_min * 60 + local.tm_sec) *
                                 1000000000LL +
                             now.tv_nsec;
  std::string line = Time_Prefix(local.tm_mday, local.tm_mon + 1,
                                 local.tm_year + 1900, nanoseconds);
  line.append(prefixed_message);
  line.push_back('\n');
  const std::shared_ptr<std::FILE> held = Held_Output();
  std::FILE* const stream = held ? held.get() : stdout;
  // One write of the whole line: stdio locks the stream for the call.
  errno = 0;
  const bool written =
      std::fwrite(line.data(), 1, line.size(), stream) == line.size() &&
      std::fflush(stream) == 0;
  if (!written || std::ferror(stream)) {
    const int error = errno != 0 ? errno : EIO;
    // Later lines try again, should the output recover.
    std::clearerr(stream);
    Report_Failure(error);
  }
}

void Append_Message(std::string& text, std::string_view message) {
  base::Append_Field(text, message, base::Escaping::kLog_Line,
                     kMax_Message_Bytes);
}

}  // namespace

void Set_Output(std::shared_ptr<std::FILE> file) {
  // The old output goes with the last line that holds it: outside the
  // lock, should this be its last share.
  {
    base::MutexLock lock(output_mu);
    output.swap(file);
  }
  failure_reported.store(false);
}

std::shared_ptr<std::FILE> Current_Output() {
  std::shared_ptr<std::FILE> file = Held_Output();
  return file ? file : Standard(stdout);
}

std::shared_ptr<std::FILE> Standard(std::FILE* stream) {
  return std::shared_ptr<std::FILE>(stream, [](std::FILE*) {});
}

std::string Time_Prefix(int day, int month, int year,
                        std::int64_t nanoseconds_of_day) {
  std::int64_t seconds = nanoseconds_of_day / 1000000000;
  if (2 * (nanoseconds_of_day % 1000000000) >= 1000000000) ++seconds;
  std::int64_t hours = seconds / 3600;
  std::int64_t minutes = (seconds % 3600) / 60;
  // Appended in order: "(" + std::to_string(...) inserts at the front,
  // which g++ 12 at -O3 reports as an overlapping copy (GCC bug 105329).
  std::string prefix = "(";
  prefix += std::to_string(day);
  prefix += '-';
  prefix += std::to_string(month);
  prefix += '-';
  prefix += std::to_string(year);
  prefix += ' ';
  prefix += std::to_string(hours);
  prefix += ':';
  prefix += std::to_string(minutes);
  prefix += ") ";
  return prefix;
}

std::string With_Context(std::string_view context, std::string_view message) {
  std::string text;
  text.reserve(context.size() + message.size() + 3);
  text.push_back('[');
  text.append(context);
  text.append("] ");
  text.append(message);
  return text;
}

// Debug and information lines carry request texts (paths, names, mail
// bodies): escaped, so that no request can start a line of its own. Error
// lines keep their line breaks (call stacks).
void Log(std::string_view message) {
  if (!Debug_Log.load(std::memory_order_relaxed)) return;
  std::string text = "DEBUG - ";
  Append_Message(text, message);
  Private_Log(text);
}

void Log_Info(std::string_view message) {
  if (!Info_Log.load(std::memory_order_relaxed)) return;
  std::string text = "INFO - ";
  Append_Message(text, message);
  Private_Log(text);
}

void Log_Error(std::string_view message) {
  std::string text = "ERROR - ";
  text.append(message);
  Private_Log(text);
}

}  // namespace vek::log
