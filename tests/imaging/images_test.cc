/*
 * Tests the Unbounded_Image kinds of images: colour, greyscale and binary. The cases cover the
 * empty state, the one-time Init, bounds checks on 1-based coordinates, copy-on-write sharing
 * between copies, unbounded access, the bit packing of binary images, nearest-neighbour resizing,
 * direct access to row bytes, and size limits checked before anything is allocated.
 */
#include "imaging/images.h"

#include <gtest/gtest.h>

namespace {

using Color = images::color::Unbounded_Image;
using images::Color_Pixel_Type;

// Builds a grey colour pixel, with the same level in R, V and B.
Color_Pixel_Type Px(int level) {
  return Color_Pixel_Type{static_cast<images::Color_Byte>(level),
                          static_cast<images::Color_Byte>(level),
                          static_cast<images::Color_Byte>(level)};
}

TEST(ImageTest, EmptyInitAndErrors) {
  Color image;
  EXPECT_THROW(image.Rows(), base::Constraint_Error);
  EXPECT_THROW(image.Get_Pixel_Unbounded(0, 1, Px(0)), base::Constraint_Error);
  image.Init(3, 2);
  EXPECT_EQ(image.Columns(), 3);
  EXPECT_EQ(image.Rows(), 2);
  try {
    // A second Init throws Image_Non_Vide and leaves the first size in place, whereas Set_Size
    // below replaces it.
    image.Init(1, 1);
    FAIL();
  } catch (const images::color::Image_Non_Vide& e) {
    EXPECT_EQ(e.Name(), "IMAGES.COLOR.IMAGE_NON_VIDE");
    EXPECT_EQ(e.Message(), "images-image:39 instantiated at images-color:28");
  }
  EXPECT_EQ(image.Columns(), 3);
  image.Set_Size(5, 4);
  EXPECT_EQ(image.Columns(), 5);
  // Coordinates start at 1, so column 6 of a 5-wide image and row 0 are both out of range.
  EXPECT_THROW(image.Get_Pixel(6, 1), base::Constraint_Error);
  EXPECT_THROW(image.Set_Pixel(1, 0, Px(1)), base::Constraint_Error);
  // A level of 256 passes through the cast in Px and is then refused by Set_Pixel.
  EXPECT_THROW(image.Set_Pixel(1, 1, Px(256)), base::Constraint_Error);
  EXPECT_THROW(Color().Init(0, 1), base::Constraint_Error);

  images::greyscale::Unbounded_Image grey;
  grey.Init(1, 1);
  try {
    grey.Init(1, 1);
    FAIL();
  } catch (const images::greyscale::Image_Non_Vide& e) {
    EXPECT_EQ(e.Message(),
              "images-image:39 instantiated at images-greyscale:28");
  }
}

TEST(ImageTest, CopyOnWrite) {
  Color original;
  original.Init(2, 2);
  for (int column = 1; column <= 2; ++column)
    for (int row = 1; row <= 2; ++row) original.Set_Pixel(column, row, Px(10));

  // A write through the copy forks; the original keeps its pixels.
  Color copy = original;
  // A copy shares its storage with the original, and Use_Count counts every holder.
  EXPECT_EQ(original.Use_Count(), 2);
  copy.Set_Pixel(1, 1, Px(99));
  EXPECT_EQ(copy.Get_Pixel(1, 1), Px(99));
  EXPECT_EQ(original.Get_Pixel(1, 1), Px(10));
  // Once the copy has forked, the original is again the only holder.
  EXPECT_EQ(original.Use_Count(), 1);

  // A write through the original is seen by a copy that has not forked.
  Color unforked = original;
  original.Set_Pixel(2, 2, Px(42));
  EXPECT_EQ(unforked.Get_Pixel(2, 2), Px(42));
  unforked.Set_Pixel(1, 2, Px(7));
  original.Set_Pixel(2, 2, Px(43));
  EXPECT_EQ(unforked.Get_Pixel(2, 2), Px(42));

  // Set_Size on a copy leaves the other holders their pixels.
  Color resized = original;
  resized.Set_Size(1, 1);
  EXPECT_EQ(original.Get_Pixel(2, 2), Px(43));
  EXPECT_FALSE(resized.Is_Shallow_Copy());

  // An index failure in Set_Pixel still leaves the copy forked.
  Color failing = original;
  EXPECT_THROW(failing.Set_Pixel(3, 1, Px(1)), base::Constraint_Error);
  EXPECT_FALSE(failing.Is_Shallow_Copy());
  EXPECT_EQ(original.Use_Count(), 1);
}

TEST(ImageTest, UnboundedAccess) {
  Color image;
  image.Init(2, 2);
  image.Set_Pixel(1, 1, Px(5));
  EXPECT_EQ(image.Get_Pixel_Unbounded(0, 1, Px(1)), Px(1));
  EXPECT_EQ(image.Get_Pixel_Unbounded(3, 1, Px(1)), Px(1));
  EXPECT_EQ(image.Get_Pixel_Unbounded(1, 3, Px(1)), Px(1));
  EXPECT_EQ(image.Get_Pixel_Unbounded(1, 1, Px(1)), Px(5));
  // Writes outside the image are dropped, so writing at (0, 0) and (3, 3) leaves (1, 1) at 5.
  // Reads outside return the default passed in.
  image.Set_Pixel_Unbounded(0, 0, Px(200));
  image.Set_Pixel_Unbounded(3, 3, Px(200));
  EXPECT_EQ(image.Get_Pixel(1, 1), Px(5));
}

TEST(ImageTest, BinaryPacksColumnMajorBits) {
  images::binary::Unbounded_Image image;
  image.Init(3, 3);
  for (int column = 1; column <= 3; ++column)
    for (int row = 1; row <= 3; ++row) image.Set_Pixel(column, row, false);
  image.Set_Pixel(2, 3, true);
  image.Set_Pixel(3, 3, true);
  EXPECT_TRUE(image.Get_Pixel(2, 3));
  EXPECT_FALSE(image.Get_Pixel(3, 2));
  image.Set_Pixel(2, 3, false);
  EXPECT_FALSE(image.Get_Pixel(2, 3));
  EXPECT_TRUE(image.Get_Pixel(3, 3));
  // Layout: pixel (2, 3) is bit 5 of byte 0, pixel (3, 3) bit 0 of byte 1.
  EXPECT_EQ(images::Binary_Storage::Bytes(3, 3), 2u);
  // Bytes(3, 3) is 2 because 9 bits need two bytes. The expected bytes show that Set counts
  // columns and rows from 0: (1, 2) is bit 1 * 3 + 2 = 5 of byte 0, and (2, 2) is bit 8, which is
  // bit 0 of byte 1. These are pixels (2, 3) and (3, 3) above.
  std::uint8_t bits[2] = {0, 0};
  images::Binary_Storage::Set(bits, 3, 3, 1, 2, true);
  images::Binary_Storage::Set(bits, 3, 3, 2, 2, true);
  EXPECT_EQ(bits[0], 1 << 5);
  EXPECT_EQ(bits[1], 1);
}

TEST(ImageTest, NearestNeighbourResize) {
  Color one;
  one.Init(1, 1);
  one.Set_Pixel(1, 1, Px(77));
  Color big = one.Resize(4, 4);
  for (int column = 1; column <= 4; ++column)
    for (int row = 1; row <= 4; ++row)
      EXPECT_EQ(big.Get_Pixel(column, row), Px(77));

  Color row;
  row.Init(5, 1);
  for (int column = 1; column <= 5; ++column)
    row.Set_Pixel(column, 1, Px(column));
  // The expected columns match sampling each target column at its centre. For width 4, target
  // column 3 has its centre at 2.5, which maps to 2.5 * 5 / 4 = 3.125 and falls in source column
  // 4. For width 3, target column 2 maps to 2.5 and falls in column 3.
  struct Case {
    int width;
    std::vector<int> columns;
  } cases[] = {{3, {1, 3, 5}}, {4, {1, 2, 4, 5}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width);
    Color small = row.Resize(c.width, 1);
    ASSERT_EQ(small.Columns(), c.width);
    for (int i = 0; i < c.width; ++i) {
      EXPECT_EQ(small.Get_Pixel(i + 1, 1), Px(c.columns[i]));
    }
  }
  // Resize returns a new image and leaves the source unchanged.
  EXPECT_EQ(row.Get_Pixel(2, 1), Px(2));
}

}  // namespace

namespace {

TEST(ImageTest, RowBytesAreCheckedAndCopyOnWrite) {
  images::color::Unbounded_Image original;
  original.Init(3, 2);
  for (long column = 1; column <= 3; ++column)
    for (long row = 1; row <= 2; ++row)
      original.Set_Pixel(
          column, row,
          images::Color_Pixel_Type{static_cast<images::Color_Byte>(column),
                                   static_cast<images::Color_Byte>(row), 7});
  std::span<const std::uint8_t> row = original.Row_Bytes(2);
  // A row of 3 colour pixels holds 3 x 3 = 9 bytes.
  ASSERT_EQ(row.size(), 9u);
  EXPECT_EQ(row[3], 2);  // column 2: R, V, B
  EXPECT_EQ(row[4], 2);
  EXPECT_EQ(row[5], 7);
  // Rows outside 1..2 are refused, and so is any row of an empty image.
  EXPECT_THROW(original.Row_Bytes(0), base::Constraint_Error);
  EXPECT_THROW(original.Row_Bytes(3), base::Constraint_Error);
  EXPECT_THROW(images::color::Unbounded_Image().Row_Bytes(1),
               base::Constraint_Error);

  images::color::Unbounded_Image copy = original;
  copy.Mutable_Row_Bytes(1)[0] = 99;  // forks like Set_Pixel
  EXPECT_EQ(copy.Get_Pixel(1, 1).R, 99);
  EXPECT_EQ(original.Get_Pixel(1, 1).R, 1);
  EXPECT_FALSE(copy.Is_Shallow_Copy());

  images::greyscale::Unbounded_Image grey;
  grey.Init(4, 1);
  grey.Mutable_Row_Bytes(1)[3] = 200;
  EXPECT_EQ(grey.Get_Pixel(4, 1), 200);
  // Greyscale rows hold one byte per pixel.
  EXPECT_EQ(grey.Row_Bytes(1).size(), 4u);
}

}  // namespace

namespace {

// Sizes beyond a side of 2^31 - 1, or whose byte count cannot be addressed,
// are refused before anything is allocated, by every allocating operation;
// Set_Size then keeps the old pixels.
TEST(ImageTest, OversizedBlocksAreRefusedBeforeAllocating) {
  constexpr long kMax = 2147483647;
  // kMax x kMax has two legal sides, so its refusal comes from the byte count alone. Widths of 0
  // and negative widths are refused too.
  struct Case {
    long width, height;
  } cases[] = {
      {kMax + 1, 1},  {1, kMax + 1}, {kMax + 1, kMax + 1}, {kMax, kMax},
      {-kMax - 1, 1}, {0, 5},        {1L << 40, 1L << 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    EXPECT_THROW(Color().Init(c.width, c.height), base::Constraint_Error);

    // sized holds a known pixel so that a refused Set_Size and a refused Resize can be shown to
    // keep it.
    Color sized;
    sized.Init(2, 1);
    sized.Set_Pixel(2, 1, Px(42));
    EXPECT_THROW(sized.Set_Size(c.width, c.height), base::Constraint_Error);
    EXPECT_EQ(sized.Columns(), 2);
    EXPECT_EQ(sized.Get_Pixel(2, 1), Px(42));

    EXPECT_THROW(sized.Resize(c.width, c.height), base::Constraint_Error);
  }
  // The other instances check their sides the same way.
  EXPECT_THROW(images::greyscale::Unbounded_Image().Init(kMax + 1, 1),
               base::Constraint_Error);
  // The binary kind is checked through Set_Size rather than Init.
  EXPECT_THROW(images::binary::Unbounded_Image().Set_Size(1, kMax + 1),
               base::Constraint_Error);
}

}  // namespace
