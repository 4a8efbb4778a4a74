#include "base/exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

BASE_DECLARE_EXCEPTION(Not_Found, "VEK.DBMSTORAGE.NOT_FOUND");

// Sets the stack-names switch for one scope.
class Stack_Names {
 public:
  explicit Stack_Names(bool on) : before_(base::Stack_Names_On()) {
    base::Set_Stack_Names(on);
  }
  ~Stack_Names() { base::Set_Stack_Names(before_); }
  Stack_Names(const Stack_Names&) = delete;
  Stack_Names& operator=(const Stack_Names&) = delete;

 private:
  bool before_;
};

// Out of line, so that it keeps a frame of its own in every build type.
[[gnu::noinline]] void RaiseNotFound() {
  throw Not_Found("vek-dbmstorage:146");
}

TEST(ExceptionTest, CarriesNameMessageAndStack) {
  try {
    RaiseNotFound();
    FAIL();
  } catch (const base::Exception& e) {
    EXPECT_EQ(e.Name(), "VEK.DBMSTORAGE.NOT_FOUND");
    EXPECT_EQ(e.Message(), "vek-dbmstorage:146");
    EXPECT_STREQ(e.what(), "vek-dbmstorage:146");
    EXPECT_THAT(e.Information(),
                testing::HasSubstr("VEK.DBMSTORAGE.NOT_FOUND"));
    EXPECT_THAT(e.Information(), testing::HasSubstr("vek-dbmstorage:146"));
    std::string stack = e.Symbolic_Stack();
    EXPECT_THAT(stack,
                testing::MatchesRegex("(0x[0-9a-f]+ in .* at .*:[0-9]+\n)+"));
    EXPECT_THAT(stack, testing::HasSubstr("RaiseNotFound"));
    // The stack starts where the exception was made, not inside the base
    // class that takes it.
    EXPECT_THAT(stack,
                testing::Not(testing::HasSubstr("base::Exception::Exception")));
  }
}

TEST(ExceptionTest, DescribesForeignExceptions) {
  struct Case {
    std::exception_ptr error;
    const char* name;
    const char* message;
  } cases[] = {
      {std::make_exception_ptr(base::Constraint_Error("index check failed")),
       "CONSTRAINT_ERROR", "index check failed"},
      {std::make_exception_ptr(std::out_of_range("key not in map")),
       "CONSTRAINT_ERROR", "key not in map"},
      {std::make_exception_ptr(std::bad_alloc()), "STORAGE_ERROR",
       "std::bad_alloc"},
      {std::make_exception_ptr(std::runtime_error("boom")), "PROGRAM_ERROR",
       "boom"},
  };
  const Stack_Names names(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Report report = base::Describe(c.error, base::Stack_Text::kFull);
    EXPECT_EQ(report.name, c.name);
    EXPECT_EQ(report.message, c.message);
    EXPECT_THAT(report.information, testing::HasSubstr(c.name));
    EXPECT_FALSE(report.stack.empty());
    EXPECT_FALSE(report.caused_by_request);
    // The message once, and apart from the name that follows it.
    const std::string text = base::Error_Text(c.error);
    EXPECT_THAT(text,
                testing::StartsWith(report.message +
                                    " - Exception name: " + c.name + "\n"));
    EXPECT_THAT(text, testing::Not(testing::HasSubstr("\nMessage: ")));
  }
}

BASE_DECLARE_NOT_FOUND_EXCEPTION(Picture_Missing, "VEK.TEST.PICTURE_MISSING");

// Raises Picture_Missing from one of two places.
[[gnu::noinline]] void Raise_Here(bool first) {
  if (first) throw Picture_Missing("place");
  throw Picture_Missing("place");
}

// The place an error was raised from tells its kind apart from another of
// the same name and message, and is the same each time it is raised there.
TEST(ExceptionTest, PlaceTellsWhereItWasRaised) {
  auto place = [](bool first) {
    try {
      Raise_Here(first);
    } catch (const base::Exception& e) {
      EXPECT_EQ(
          base::Describe(std::current_exception(), base::Stack_Text::kNone)
              .place,
          e.Place());
      return e.Place();
    }
    return std::uintptr_t{0};
  };
  EXPECT_NE(place(true), 0u);
  EXPECT_EQ(place(true), place(true));
  EXPECT_NE(place(true), place(false));
}

// Without the stack a report tells nothing of where the program and its
// libraries are loaded, nor of its sources: no address, no routine.
TEST(ExceptionTest, ReportWithoutStackKeepsNameAndMessageOnly) {
  struct Case {
    std::exception_ptr error;
    const char* information;
    bool caused_by_request;
    base::Exception::Cause cause;
  } cases[] = {
      {std::make_exception_ptr(Picture_Missing("vek-server:321")),
       "Exception name: VEK.TEST.PICTURE_MISSING\nMessage: vek-server:321\n",
       true, base::Exception::Cause::kNot_Found},
      {std::make_exception_ptr(base::Constraint_Error(
           "size is not an integer", base::Exception::Cause::kRequest)),
       "Exception name: CONSTRAINT_ERROR\nMessage: size is not an integer\n",
       true, base::Exception::Cause::kRequest},
      {std::make_exception_ptr(base::Exception(
           "VEK.TEST.BAD_PICTURE", "tarsel:195", "Not a JPEG file",
           base::Exception::Cause::kBad_Data)),
       "Exception name: VEK.TEST.BAD_PICTURE\nMessage: tarsel:195\nDetail: "
       "Not a JPEG file\n",
       false, base::Exception::Cause::kBad_Data},
      {std::make_exception_ptr(Not_Found("vek-dbmstorage:146")),
       "Exception name: VEK.DBMSTORAGE.NOT_FOUND\nMessage: "
       "vek-dbmstorage:146\n",
       false, base::Exception::Cause::kInternal},
      {std::make_exception_ptr(std::runtime_error("boom")),
       "Exception name: PROGRAM_ERROR\nMessage: boom\n", false,
       base::Exception::Cause::kInternal},
  };
  const Stack_Names names(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.information);
    const base::Report report =
        base::Describe(c.error, base::Stack_Text::kNone);
    EXPECT_EQ(report.information, c.information);
    EXPECT_EQ(report.stack, "");
    EXPECT_EQ(report.caused_by_request, c.caused_by_request);
    EXPECT_EQ(report.cause, c.cause);
    const base::Report full = base::Describe(c.error, base::Stack_Text::kFull);
    EXPECT_THAT(full.information,
                testing::StartsWith(std::string(c.information) +
                                    "Call stack traceback locations:\n0x"));
    EXPECT_THAT(full.stack, testing::StartsWith("0x"));
  }
}

// Off (as at start), no stack is resolved to names: the reports list each
// frame as its file and the offset there, which says nothing of where the
// process is loaded.
TEST(ExceptionTest, WithoutStackNamesReportsTellFileAndOffsetOnly) {
  ASSERT_FALSE(base::Stack_Names_On());
  const std::exception_ptr error = [] {
    try {
      RaiseNotFound();
    } catch (...) {
      return std::current_exception();
    }
    return std::exception_ptr();
  }();
  const base::Report report = base::Describe(error, base::Stack_Text::kFull);
  EXPECT_EQ(report.stack, "");
  // The first frame is that of the test program, which raised it.
  EXPECT_THAT(
      report.information,
      testing::MatchesRegex("Exception name: VEK.DBMSTORAGE.NOT_FOUND\n"
                            "Message: vek-dbmstorage:146\n"
                            "Call stack traceback locations:\n"
                            "base_test\\+0x[0-9a-f]+( [^ ]+\\+0x[0-9a-f]+)*"
                            "\n"));
  const std::string addresses =
      report.information.substr(report.information.find("Call stack"));
  EXPECT_EQ(base::Error_Text(error),
            "vek-dbmstorage:146 - Exception name: VEK.DBMSTORAGE.NOT_FOUND\n" +
                addresses);
  // A line that has told the message in its own words gets the rest.
  EXPECT_EQ(base::Error_Details(error),
            "Exception name: VEK.DBMSTORAGE.NOT_FOUND\n" + addresses);
}

// Error lines cut a message that may hold a request's text; the one-line
// form also escapes it.
TEST(ExceptionTest, ErrorLinesCutLongMessages) {
  const std::string long_name(5000, 'n');
  const std::exception_ptr error =
      std::make_exception_ptr(Picture_Missing("no " + long_name + "\nx"));
  const std::string cut = "no " + std::string(1021, 'n') + "[... 5005 bytes]";
  const std::string text = base::Error_Text(error);
  EXPECT_THAT(text, testing::StartsWith(cut + " - Exception name: "));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr(long_name)));
  EXPECT_EQ(base::Error_Line(base::Describe(error, base::Stack_Text::kNone)),
            "VEK.TEST.PICTURE_MISSING: " + cut);
  EXPECT_EQ(base::Error_Line(
                base::Describe(std::make_exception_ptr(Picture_Missing("a\nb")),
                               base::Stack_Text::kNone)),
            "VEK.TEST.PICTURE_MISSING: a\\nb");
}

// A request's text in a message or a detail (a path with a line break in
// it) cannot start a line of its own in the full error text either; the
// lines of the text itself stay.
TEST(ExceptionTest, ErrorTextsEscapeMessageAndDetail) {
  const std::exception_ptr error = std::make_exception_ptr(base::Exception(
      "VEK.TEST.FILE", "cannot open /a\nERROR - forged", "file /srv/a\rb"));
  const std::string text = base::Error_Text(error);
  EXPECT_THAT(text, testing::StartsWith(
                        "cannot open /a\\nERROR - forged - Exception name: "));
  EXPECT_THAT(text, testing::HasSubstr("\nDetail: file /srv/a\\rb\n"));
  EXPECT_THAT(text, testing::Not(testing::HasSubstr("\nERROR - forged")));
}

}  // namespace
