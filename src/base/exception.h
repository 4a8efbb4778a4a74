#ifndef BASE_EXCEPTION_H_
#define BASE_EXCEPTION_H_

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

namespace base {

class Stack;

// Root of every exception the system raises. Carries the exception's full
// upper-case dotted name ("VEK.DBMSTORAGE.NOT_FOUND"), its message (the place
// it was raised from, "vek-dbmstorage:170", or a run-time text), whether the
// request being answered caused it, and the raw return addresses of the call
// stack where it was constructed. Only Symbolic_Stack resolves them to
// names, which is slow and memory hungry, so that raising stays cheap.
// Copies share the captured stack. Thread-compatible.
//
// Whether reports resolve stacks is the process's stack-names switch
// (Set_Stack_Names), off at start.
class Exception : public std::exception {
 public:
  // Who is to blame. Only kInternal is a fault of the program (or of its
  // setting up); the others any client can cause again at will, by asking
  // again.
  enum class Cause {
    kInternal,
    // What a request asked for cannot be: a parameter that does not
    // convert or is out of range. No fault, and its call stack tells
    // nothing.
    kRequest,
    // What a request names does not exist: a picture, a selection, a
    // template. As kRequest otherwise.
    kNot_Found,
    // A file the program was given to read is not what it should be (a
    // picture the codec cannot decode). No fault of the program; its call
    // stack still tells where it was refused.
    kBad_Data,
    // A file the program was given to read cannot be opened or read (its
    // rights, the process's descriptors, the disk): a fault on the
    // server's side, which any client can still ask for again.
    kUnreadable,
    // What was asked cannot be answered now but can be soon (a picture
    // being changed as it is read): the client asks again.
    kBusy,
  };

  Exception(std::string name, std::string message,
            Cause cause = Cause::kInternal);
  // detail: the reason a library gave, written in Information after the
  // message (nothing when empty).
  Exception(std::string name, std::string message, std::string detail,
            Cause cause = Cause::kInternal);
  ~Exception() override;
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;

  // A copy that shares nothing with this one, its call stack included:
  // one failure handed to several threads, each raising its own copy.
  Exception Unshared_Copy() const;

  const std::string& Name() const { return name_; }
  const std::string& Message() const { return message_; }
  const std::string& Detail() const { return detail_; }
  Cause Blame() const { return cause_; }
  // kRequest or kNot_Found.
  bool Caused_By_Request() const {
    return cause_ == Cause::kRequest || cause_ == Cause::kNot_Found;
  }
  // The code address the exception was raised from: with its name, the
  // kind of an error, whatever its message holds.
  std::uintptr_t Place() const;
  // Several lines naming the exception, repeating its message (and its
  // detail, on a line "Detail: " of its own) and listing
  // the raw code addresses of its call stack.
  std::string Information() const;
  // The last lines of Information: "Call stack traceback locations:" and
  // the raw addresses, on a line of their own, separated by blanks: while
  // stack names are on, the code addresses ("0x55d0c1a2b3c4"); off, each as
  // the file it lies in and its offset there ("pelmor_server+0x1a2b3c4"),
  // which tells nothing of where the process is loaded and resolves
  // offline (addr2line -e pelmor_server 0x1a2b3c4).
  std::string Stack_Addresses() const;
  // One line per frame: "0x<address> in <routine> at <file>:<line>\n",
  // " in ??" and " at ??:0" for a frame that cannot be resolved.
  // Resolved on one thread of the process, whatever thread asks, and
  // whatever the stack-names switch: the reports ask only while it is on.
  std::string Symbolic_Stack() const;

  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string Resolve_Stack() const;

  std::string name_;
  std::string message_;
  std::string detail_;
  Cause cause_ = Cause::kInternal;
  std::shared_ptr<const Stack> stack_;
};

// Every failed range, index or null check and every text that does not
// convert to the number or truth value asked for.
// A request's parameter that does not convert is raised with the cause
// kRequest.
class Constraint_Error : public Exception {
 public:
  [[gnu::always_inline]] explicit Constraint_Error(
      std::string message, Cause cause = Cause::kInternal)
      : Exception("CONSTRAINT_ERROR", std::move(message), cause) {}
};

// The process's stack-names switch: whether the reports (Describe,
// Error_Text) resolve call stacks to routine names and source lines. Off at
// start. The first stack resolved reads the program's debug information
// into tables of about 55 MB that stay until the process ends; off, a stack
// is told by its raw addresses only (Exception::Stack_Addresses). A host
// sets it once from its configuration before it serves. Thread-safe.
void Set_Stack_Names(bool on);
bool Stack_Names_On();

// How much of the call stack a report tells.
enum class Stack_Text {
  // Nothing: neither where the program is loaded nor its source.
  kNone,
  // The raw addresses in the information, and the symbolic stack while
  // stack names are on.
  kFull,
};

// Name, message, information and symbolic stack of any exception, also of
// those the standard library raises (std::bad_alloc and friends, all of
// them internal faults).
struct Report {
  std::string name;
  std::string message;
  // With Stack_Text::kNone, the lines of Exception::Information before the
  // raw addresses.
  std::string information;
  // Empty with Stack_Text::kNone, and while stack names are off.
  std::string stack;
  bool caused_by_request = false;
  Exception::Cause cause = Exception::Cause::kInternal;
  // Exception::Place; 0 for the standard library's exceptions.
  std::uintptr_t place = 0;
};
Report Describe(const std::exception_ptr& error, Stack_Text stack_text);

// The text of an error line: the message, " - ", then the information
// without its repetition of the message ("Exception name: " and the name,
// which end the first line, the detail's line, the raw addresses) and the
// symbolic stack (while stack names are on). The message, which may hold a
// request's text, and the detail are cut and escaped as base::Append_Field does
// for a log line, in every place they show.
std::string Error_Text(const std::exception_ptr& error);

// Error_Text for a line that has told the message and the detail in its
// own words: "Exception name: " and the name, a line end, then the raw
// addresses and the symbolic stack.
std::string Error_Details(const std::exception_ptr& error);

// One line of an error's name and message (cut by base::Cut_Field, its
// control characters escaped): "NAME: message".
std::string Error_Line(const Report& report);

}  // namespace base

// Declares an exception class with its full upper-case dotted name.
// The second constructor adds the detail: the reason a library or the
// system gave. The constructors are inlined in every build, so that the
// call stack, and the place, start where it is raised.
#define BASE_DECLARE_EXCEPTION(Type, full_name)                          \
  class Type : public ::base::Exception {                                \
   public:                                                               \
    [[gnu::always_inline]] explicit Type(std::string message)            \
        : ::base::Exception(full_name, std::move(message)) {}            \
    [[gnu::always_inline]] Type(std::string message, std::string detail) \
        : ::base::Exception(full_name, std::move(message),               \
                            std::move(detail)) {}                        \
  }

// Declares an exception class raised for what a request asked for (a
// parameter out of range), never for a fault.
#define BASE_DECLARE_REQUEST_EXCEPTION(Type, full_name)            \
  class Type : public ::base::Exception {                          \
   public:                                                         \
    [[gnu::always_inline]] explicit Type(std::string message)      \
        : ::base::Exception(full_name, std::move(message),         \
                            ::base::Exception::Cause::kRequest) {} \
  }

// Declares an exception class raised for what a request names and does not
// exist (a missing picture), never for a fault.
#define BASE_DECLARE_NOT_FOUND_EXCEPTION(Type, full_name)            \
  class Type : public ::base::Exception {                            \
   public:                                                           \
    [[gnu::always_inline]] explicit Type(std::string message)        \
        : ::base::Exception(full_name, std::move(message),           \
                            ::base::Exception::Cause::kNot_Found) {} \
  }

#endif  // BASE_EXCEPTION_H_
