/*
 * Tests the catalog's timestamp type and image collection. Timestamps compare chronologically
 * across day, month and year boundaries, with No_Timestamp earliest. The tests also cover the
 * blank-padded display form and the stored byte form read back from a longer string. Free is tried
 * on a 1-based collection of images whose destruction a counting fake records.
 */
#include "catalog/catalog.h"

#include <gtest/gtest.h>

namespace {

using vek::catalog::No_Timestamp;
using vek::catalog::Timestamp;
using vek::catalog::To_Timestamp;

TEST(TimestampTest, ChronologicalOrder) {
  struct Case {
    Timestamp earlier, later;
  } cases[] = {
      {To_Timestamp(2007, 1, 31, 23, 59, 59),
       To_Timestamp(2007, 2, 1, 0, 0, 0)},
      {To_Timestamp(2006, 12, 31, 12, 0, 0),
       To_Timestamp(2007, 1, 1, 11, 0, 0)},
      {No_Timestamp, To_Timestamp(1900, 1, 1, 0, 0, 1)},
      {To_Timestamp(2007, 5, 5, 10, 0, 59), To_Timestamp(2007, 5, 5, 10, 1, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(vek::catalog::Display(c.earlier));
    EXPECT_TRUE(c.earlier < c.later);
    EXPECT_FALSE(c.earlier > c.later);
    EXPECT_TRUE(c.later > c.earlier);
    EXPECT_FALSE(c.later < c.earlier);
  }
  Timestamp t = To_Timestamp(2007, 8, 5, 14, 3, 9);
  EXPECT_FALSE(t < t);
  EXPECT_FALSE(t > t);
  // No_Timestamp, like any timestamp, is neither before nor after itself.
  EXPECT_FALSE(No_Timestamp < No_Timestamp);
  EXPECT_FALSE(No_Timestamp > No_Timestamp);
}

// Display writes day, month and year, then hours, minutes and seconds, with single digits padded
// by a blank. No_Timestamp shows as 1 January 1900 at midnight, just before the earliest case
// above.
TEST(TimestampTest, Display) {
  EXPECT_EQ(vek::catalog::Display(To_Timestamp(2007, 8, 5, 14, 3, 9)),
            " 5/ 8/ 2007  14: 3: 9");
  EXPECT_EQ(vek::catalog::Display(No_Timestamp), " 1/ 1/ 1900  0: 0: 0");
}

TEST(TimestampTest, StoredFormRoundTrip) {
  Timestamp t = To_Timestamp(2099, 12, 31, 23, 59, 58);
  auto bytes = vek::catalog::To_Bytes(t);
  // The stored form is compared byte by byte with this fixed table, so any change of layout shows
  // up here.
  const unsigned char expected[24] = {0x33, 0x08, 0, 0, 12, 0, 0, 0,
                                      31,   0,    0, 0, 23, 0, 0, 0,
                                      59,   0,    0, 0, 58, 0, 0, 0};
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ(static_cast<unsigned char>(bytes[i]), expected[i]) << i;
  }
  // From_Bytes reads the timestamp from the leading bytes and ignores what follows, here appended
  // picture data; 23 bytes are too few and raise Constraint_Error.
  std::string stored(bytes.begin(), bytes.end());
  stored += "jpeg bytes";
  EXPECT_EQ(vek::catalog::From_Bytes(stored), t);
  EXPECT_THROW(vek::catalog::From_Bytes(stored.substr(0, 23)),
               base::Constraint_Error);
}

// Counts its own destruction through released, so the test sees how often Free releases an image.
class CountingImage : public vek::catalog::Image {
 public:
  explicit CountingImage(int* released) : released_(released) {}
  ~CountingImage() override { ++*released_; }
  std::string Get_Name() const override { return "x.jpg"; }
  std::string Get_Content_Type() const override { return "image/jpeg"; }
  std::unique_ptr<std::istream> Get_Content() const override { return {}; }
  std::string Comment() const override { return ""; }
  void Comment(const std::string&) override {}
  images::color::Unbounded_Image Read_Image() const override { return {}; }
  vek::catalog::Timestamp Get_Timestamp() const override {
    return No_Timestamp;
  }
  images::color::Unbounded_Image Create_Thumbnail(int) const override {
    return {};
  }

 private:
  int* released_;
};

TEST(CollectionTest, FreeReleasesEveryElementOnce) {
  int released = 0;
  // Free on a newly created, empty list does nothing and leaves it empty.
  vek::catalog::IC list = vek::catalog::IC::Create();
  vek::catalog::Free(list);
  EXPECT_EQ(list.Length(), 0u);
  for (int i = 0; i < 3; ++i) {
    list.Append(std::make_unique<CountingImage>(&released));
  }
  EXPECT_EQ(list.Length(), 3u);
  EXPECT_EQ(list.Item(1)->Get_Name(), "x.jpg");
  // Items are numbered from 1, so with three items both 0 and 4 lie outside and raise
  // Constraint_Error.
  EXPECT_THROW(list.Item(0), base::Constraint_Error);
  EXPECT_THROW(list.Item(4), base::Constraint_Error);
  vek::catalog::Free(list);
  EXPECT_EQ(released, 3);
  EXPECT_EQ(list.Length(), 0u);
  // After Free the list can be filled again, starting at item 1.
  list.Append(std::make_unique<CountingImage>(&released));
  EXPECT_EQ(list.Length(), 1u);
  EXPECT_NO_THROW(list.Item(1));
}

}  // namespace
