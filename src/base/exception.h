#ifndef BASE_EXCEPTION_H_
#define BASE_EXCEPTION_H_

#include <exception>
#include <memory>
#include <string>

namespace base {

class Stack;

// Root of every exception the system raises. Carries the exception's full
// upper-case dotted name ("VEK.DBMSTORAGE.NOT_FOUND"), its message (the place
// it was raised from, "vek-dbmstorage:170", or a run-time text) and the call
// stack captured where it was constructed. Copies share the captured stack.
// Thread-compatible.
class Exception : public std::exception {
 public:
  Exception(std::string name, std::string message);
  // detail: the reason a library gave, written in Information after the
  // message (nothing when empty).
  Exception(std::string name, std::string message, std::string detail);
  ~Exception() override;
  Exception(const Exception&) = default;
  Exception& operator=(const Exception&) = default;

  const std::string& Name() const { return name_; }
  const std::string& Message() const { return message_; }
  const std::string& Detail() const { return detail_; }
  // Several lines naming the exception, repeating its message (and its
  // detail, on a line "Detail: " of its own) and listing
  // the raw code addresses of its call stack.
  std::string Information() const;
  // One line per frame: "0x<address> in <routine> at <file>:<line>\n",
  // " in ??" and " at ??:0" for a frame that cannot be resolved.
  std::string Symbolic_Stack() const;

  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string name_;
  std::string message_;
  std::string detail_;
  std::shared_ptr<const Stack> stack_;
};

// Every failed range, index or null check and every text that does not
// convert to the number or truth value asked for.
class Constraint_Error : public Exception {
 public:
  explicit Constraint_Error(std::string message)
      : Exception("CONSTRAINT_ERROR", std::move(message)) {}
};

// Name, message, information and symbolic stack of any exception, also of
// those the standard library raises (std::bad_alloc and friends).
struct Report {
  std::string name;
  std::string message;
  std::string information;
  std::string stack;
};
Report Describe(const std::exception_ptr& error);

// The three texts joined without separators, as error lines write them.
std::string Error_Text(const std::exception_ptr& error);

}  // namespace base

// Declares an exception class with its full upper-case dotted name.
#define BASE_DECLARE_EXCEPTION(Type, full_name)               \
  class Type : public ::base::Exception {                     \
   public:                                                    \
    explicit Type(std::string message)                        \
        : ::base::Exception(full_name, std::move(message)) {} \
  }

#endif  // BASE_EXCEPTION_H_
