#ifndef BASE_LOG_H_
#define BASE_LOG_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

// The one logging facility. Each line is
// "(" day "-" month "-" year " " hours ":" minutes ") " level-prefix message,
// written with one write call and flushed, so lines of different threads never
// interleave. Thread-safe.
namespace vek::log {

// Debug and information lines are written only while their switch is on;
// error lines always.
extern std::atomic<bool> Debug_Log;
extern std::atomic<bool> Info_Log;

// The most bytes of a debug or information message written: room for the
// few outside texts a line holds, each cut to base::kMax_Field_Bytes, with
// the words around them. Only a line whose caller forgot to cut is cut here.
inline constexpr std::size_t kMax_Message_Bytes = 4 * 1024;

// The current text output (standard output at start; nullptr sets it back).
// A host may redirect it to a file. The log shares the ownership of the file:
// a thread still writing a line to an output just replaced keeps it open, and
// the owners' deleter closes it when the last of them lets it go. Standard
// streams are handed over with a deleter that does nothing (Standard). When
// a write to the output fails (a full disk, a closed descriptor), one line
// saying so goes to standard error; later failures of the same output are
// not told again, and every later line is still tried.
void Set_Output(std::shared_ptr<std::FILE> output);
std::shared_ptr<std::FILE> Current_Output();
// A standard stream (stdout, stderr) as an output the log never closes.
std::shared_ptr<std::FILE> Standard(std::FILE* stream);

// Debug and information lines write the control characters of the message as
// escapes ("\n", "\r", "\xHH"; tabs stay), so outside texts cannot forge
// lines; error lines are written unchanged (they hold call stacks). Callers
// cut each outside text they write with base::Cut_Field; a debug or
// information message longer than kMax_Message_Bytes is cut as well.
void Log(std::string_view message);        // "DEBUG - " message
void Log_Info(std::string_view message);   // "INFO - " message
void Log_Error(std::string_view message);  // "ERROR - " message

// The line's time prefix: the seconds of the day (nanoseconds) are rounded
// to the nearest second, halves up, before hours and minutes are taken, so
// the last half second of a day shows "24:0" with the ending day's date.
std::string Time_Prefix(int day, int month, int year,
                        std::int64_t nanoseconds_of_day);

// "[" context "] " message
std::string With_Context(std::string_view context, std::string_view message);

// Whether debug lines are written now. Callers that build a line's text
// test it first, so that nothing is built while debug lines are off.
inline bool Debug_On() { return Debug_Log.load(std::memory_order_relaxed); }

namespace debug {
inline void Log(std::string_view message) { vek::log::Log(message); }
inline void Log(std::string_view context, std::string_view message) {
  if (!Debug_On()) return;
  vek::log::Log(With_Context(context, message));
}
}  // namespace debug

namespace info {
inline void Log(std::string_view message) { vek::log::Log_Info(message); }
inline void Log(std::string_view context, std::string_view message) {
  vek::log::Log_Info(With_Context(context, message));
}
}  // namespace info

namespace error {
inline void Log(std::string_view message) { vek::log::Log_Error(message); }
inline void Log(std::string_view context, std::string_view message) {
  vek::log::Log_Error(With_Context(context, message));
}
}  // namespace error

}  // namespace vek::log

#endif  // BASE_LOG_H_
