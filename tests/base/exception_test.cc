#include "base/exception.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

BASE_DECLARE_EXCEPTION(Not_Found, "VEK.DBMSTORAGE.NOT_FOUND");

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
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Report report = base::Describe(c.error);
    EXPECT_EQ(report.name, c.name);
    EXPECT_EQ(report.message, c.message);
    EXPECT_THAT(report.information, testing::HasSubstr(c.name));
    EXPECT_FALSE(report.stack.empty());
    EXPECT_THAT(
        base::Error_Text(c.error),
        testing::StartsWith(report.message + "Exception name: " + c.name));
  }
}

}  // namespace
