/*
 * Checks the image utilities against hand-worked numbers. It covers bilinear and bicubic resizing
 * of colour images, and contrast stretching, saturating products, thresholding and quarter turns
 * of greyscale images. It also checks turning stored pixels upright by an EXIF orientation. Small
 * builders make one-row or patterned images addressed from 1, and readers flatten results into
 * vectors so that whole rows compare at once. Several tests also check that the input is left
 * untouched, either through a copy that must stay shared or by reading the source again
 * afterwards.
 */
#include "imaging/utils.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/jpeg/exif_fixtures.h"

namespace {

using Color = images::color::Unbounded_Image;
using Grey = images::greyscale::Unbounded_Image;
using Binary = images::binary::Unbounded_Image;
using images::Color_Pixel_Type;

// Builds a pixel by a plain cast of each int to Color_Byte; every caller here passes values within
// 0 to 255. The one-argument form gives a grey pixel with equal channels, which the one-row
// helpers and Reds rely on.
Color_Pixel_Type Px(int red, int green, int blue) {
  return Color_Pixel_Type{static_cast<images::Color_Byte>(red),
                          static_cast<images::Color_Byte>(green),
                          static_cast<images::Color_Byte>(blue)};
}
Color_Pixel_Type Px(int green) { return Px(green, green, green); }

// Distinct channel values at every position.
Color Pattern(long width, long height) {
  // Each channel mixes the column and row differently, reduced modulo 256, so a pixel taken from
  // the wrong place or a channel from the wrong slot is likely to show a different value.
  Color image;
  image.Init(width, height);
  // The outer loop walks columns and the inner one rows, both from 1, because Set_Pixel takes
  // 1-based positions.
  for (long column = 1; column <= width; ++column)
    for (long red = 1; red <= height; ++red)
      image.Set_Pixel(
          column, red,
          Px((column * 37 + red * 11) % 256, (column * 5 + red * 71) % 256,
             (column * red * 13) % 256));
  return image;
}

// Value i of the vector becomes a grey pixel at column i + 1 of a one-row image, so {100, 100,
// 100} gives a 3 x 1 image.
Color Row_Of(const std::vector<int>& values) {
  Color image;
  image.Init(static_cast<long>(values.size()), 1);
  for (std::size_t i = 0; i < values.size(); ++i)
    image.Set_Pixel(static_cast<long>(i) + 1, 1, Px(values[i]));
  return image;
}

// Reads only row 1 and only the red channel, which is enough because Row_Of writes grey pixels and
// the resize tests keep the height at 1.
std::vector<int> Reds(const Color& image) {
  std::vector<int> out;
  for (long column = 1; column <= image.Columns(); ++column)
    out.push_back(image.Get_Pixel(column, 1).R);
  return out;
}

// Each case resizes a single row and compares the red channel. In the 3 -> 2 case the second
// output pixel takes source column 3 weighted 1 - DX = 1.5, so 100 gives 150, while 200 gives 300,
// which is clamped to 255.
TEST(ResizeBilinearTest, WorkedExamples) {
  struct Case {
    const char* what;
    std::vector<int> source;
    long width;
    std::vector<int> expected;
  } cases[] = {
      // X = 2.5 rounds to 3, DX = -0.5, and column 4 is black.
      {"uniform 100, 3 -> 2", {100, 100, 100}, 2, {100, 150}},
      {"uniform 200 clamps", {200, 200, 200}, 2, {200, 255}},
      {"1 -> 4 enlarges into black", {200}, 4, {200, 150, 0, 0}},
      // X = 1.6666666 and 2.3333335: extrapolation, then interpolation.
      {"2 -> 3", {0, 100}, 3, {0, 133, 67}},
      {"to one pixel", {9, 50, 70}, 1, {9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Color out = utils::Resize_Bilinear(Row_Of(c.source), c.width, 1);
    // A wrong size ends the whole test here, before any pixels are compared.
    ASSERT_EQ(out.Columns(), c.width);
    ASSERT_EQ(out.Rows(), 1);
    EXPECT_EQ(Reds(out), c.expected);
  }
}

// When the source is an exact multiple of the target, each output pixel must equal the source
// pixel at 1 + (column - 1) x rx with no blending. For example, 12 x 8 -> 6 x 4 takes output (3,
// 2) from source (5, 3). The 4 x 8 case shrinks only the columns.
TEST(ResizeBilinearTest, IntegralRatiosTakeSourcePixels) {
  const Color source = Pattern(12, 8);
  struct Case {
    long w, h, rx, ry;
  } cases[] = {{6, 4, 2, 2}, {3, 2, 4, 4}, {12, 8, 1, 1}, {4, 8, 3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    Color out = utils::Resize_Bilinear(source, c.w, c.h);
    for (long column = 1; column <= c.w; ++column)
      for (long row = 1; row <= c.h; ++row)
        EXPECT_EQ(
            out.Get_Pixel(column, row),
            source.Get_Pixel(1 + (column - 1) * c.rx, 1 + (row - 1) * c.ry));
  }
  EXPECT_EQ(utils::Resize_Bilinear(source, 1, 1).Get_Pixel(1, 1),
            source.Get_Pixel(1, 1));
}

TEST(ResizeBilinearTest, TwoDimensionsAndChannels) {
  // 2 x 2 -> 3 x 3 mixes both axes and keeps the channels apart.
  Color source;
  source.Init(2, 2);
  source.Set_Pixel(1, 1, Px(0, 10, 200));
  source.Set_Pixel(2, 1, Px(90, 20, 100));
  source.Set_Pixel(1, 2, Px(30, 40, 0));
  source.Set_Pixel(2, 2, Px(60, 80, 255));
  // At the centre, source (2, 2) = (60, 80, 255) times 1.7777779 gives 106.7, 142.2 and 453, which
  // round to 107 and 142 and clamp to 255.
  Color out = utils::Resize_Bilinear(source, 3, 3);
  // Centre: X = Y = 1.6666666 -> I = J = 2, DX = DY = -0.33333337; only
  // the (2, 2) pixel is inside, weighted (1 - DX)^2 = 1.7777779.
  EXPECT_EQ(out.Get_Pixel(2, 2), Px(107, 142, 255));
  // The corner maps straight onto the first source pixel. At (2, 1) the weight 1 - DX = 1.3333334
  // on source (2, 1) turns 90, 20 and 100 into 120, 27 and 133.
  EXPECT_EQ(out.Get_Pixel(1, 1), Px(0, 10, 200));
  // (2, 1): X = 1.6666666 -> I = 2, PX black, Y = 1 exact.
  EXPECT_EQ(out.Get_Pixel(2, 1), Px(120, 27, 133));
}

// A zero width or height, for either resize, and a default-constructed empty source all raise
// Constraint_Error.
TEST(ResizeBilinearTest, BadSizesAndEmptySource) {
  const Color source = Pattern(3, 3);
  EXPECT_THROW(utils::Resize_Bilinear(source, 0, 5), base::Constraint_Error);
  EXPECT_THROW(utils::Resize_Bilinear(source, 5, 0), base::Constraint_Error);
  EXPECT_THROW(utils::Resize_Bicubic(source, 0, 5), base::Constraint_Error);
  EXPECT_THROW(utils::Resize_Bilinear(Color(), 5, 5), base::Constraint_Error);
  // The source is read only.
  Color copy = source;
  // The resize must only read copy: the next check expects copy still to report itself a shallow
  // copy afterwards.
  utils::Resize_Bilinear(copy, 2, 2);
  EXPECT_TRUE(copy.Is_Shallow_Copy());
}

// In the 1 -> 2 cases the second pixel is the source times 1.125: 100 gives 112.5, rounded to 113,
// and 240 gives 270, clamped to 255. The later exact 2:1 shrink must take source (2c - 1, 2r - 1)
// unchanged.
TEST(ResizeBicubicTest, WorkedExamples) {
  // 1 -> 2: the second pixel has d = -0.5 and weights 1.125 in all.
  struct Case {
    int source;
    std::vector<int> expected;
  } cases[] = {{100, {100, 113}}, {200, {200, 225}}, {240, {240, 255}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(Reds(utils::Resize_Bicubic(Row_Of({c.source}), 2, 1)),
              c.expected);
  }
  const Color source = Pattern(8, 6);
  Color half = utils::Resize_Bicubic(source, 4, 3);
  for (long column = 1; column <= 4; ++column)
    for (long row = 1; row <= 3; ++row)
      EXPECT_EQ(half.Get_Pixel(column, row),
                source.Get_Pixel(2 * column - 1, 2 * row - 1));
}

// The greyscale twin of Row_Of: ints are stored directly as one-row pixels at columns 1 onwards.
Grey Grey_Row(const std::vector<int>& values) {
  Grey image;
  image.Init(static_cast<long>(values.size()), 1);
  for (std::size_t i = 0; i < values.size(); ++i)
    image.Set_Pixel(static_cast<long>(i) + 1, 1, values[i]);
  return image;
}

// Flattens row by row, left to right, so a rotated image compares in reading order whatever its
// new shape.
std::vector<int> Values(const Grey& image) {
  std::vector<int> out;
  for (long red = 1; red <= image.Rows(); ++red)
    for (long column = 1; column <= image.Columns(); ++column)
      out.push_back(image.Get_Pixel(column, red));
  return out;
}

// The stretch maps min..max onto 0..255 in place. In {10, 20, 15}, 15 becomes (15 - 10) x 255 / 10
// = 127.5, rounded to 128, and in {1, 4, 2}, 2 becomes 255 / 3 = 85. A single repeated value and
// an already full range stay as they are.
TEST(GreyOperationsTest, MaxContrast) {
  struct Case {
    std::vector<int> in, out;
  } cases[] = {{{10, 20, 15}, {0, 255, 128}},
               {{0, 255, 100}, {0, 255, 100}},
               {{42, 42}, {42, 42}},
               {{1, 4, 2}, {0, 255, 85}}};
  for (const Case& c : cases) {
    Grey image = Grey_Row(c.in);
    utils::MaxContrast(image);
    EXPECT_EQ(Values(image), c.out);
  }
  // A copy is stretched privately.
  Grey original = Grey_Row({10, 20});
  Grey copy = original;
  // Stretching the copy must not reach the original, which still reads 10 and 20 afterwards.
  utils::MaxContrast(copy);
  EXPECT_EQ(Values(original), (std::vector<int>{10, 20}));
  EXPECT_EQ(Values(copy), (std::vector<int>{0, 255}));
}

// Products clamp at 255 rather than wrap, even for factor 2147483647, where 200 x factor exceeds a
// 32-bit int. A negative factor raises.
TEST(GreyOperationsTest, ProductSaturates) {
  const Grey image = Grey_Row({0, 1, 100, 200});
  EXPECT_EQ(Values(utils::operator*(image, 2)),
            (std::vector<int>{0, 2, 200, 255}));
  EXPECT_EQ(Values(utils::operator*(image, 300)),
            (std::vector<int>{0, 255, 255, 255}));
  EXPECT_EQ(Values(utils::operator*(image, 2147483647L)),
            (std::vector<int>{0, 255, 255, 255}));
  EXPECT_THROW(utils::operator*(image, -1), base::Constraint_Error);
}

TEST(GreyOperationsTest, ThresholdAndBack) {
  // With level 128, the value 127 is off and 128 is on, so the level itself counts as on.
  // To_Greyscale maps off to 0 and on to 255, and a level of 256 raises.
  Binary blue = utils::Threshold(Grey_Row({0, 127, 128, 255}), 128);
  EXPECT_FALSE(blue.Get_Pixel(1, 1));
  EXPECT_FALSE(blue.Get_Pixel(2, 1));
  EXPECT_TRUE(blue.Get_Pixel(3, 1));
  EXPECT_TRUE(blue.Get_Pixel(4, 1));
  EXPECT_EQ(Values(utils::To_Greyscale(blue)),
            (std::vector<int>{0, 0, 255, 255}));
  EXPECT_THROW(utils::Threshold(Grey_Row({1}), 256), base::Constraint_Error);
}

TEST(GreyOperationsTest, RotateQuarterTurns) {
  Grey image;
  image.Init(3, 2);  // 1 2 3 / 4 5 6
  for (long red = 1; red <= 2; ++red)
    for (long column = 1; column <= 3; ++column)
      image.Set_Pixel(column, red, (red - 1) * 3 + column);
  // A left turn makes the last column the top row, so the 2 x 3 result reads 3 6 / 2 5 / 1 4. The
  // right turn gives 4 1 / 5 2 / 6 3, and turning the left result right restores the original.
  Grey left = utils::Rotate_90(image, utils::Direction::Left);
  ASSERT_EQ(left.Columns(), 2);
  ASSERT_EQ(left.Rows(), 3);
  EXPECT_EQ(Values(left), (std::vector<int>{3, 6, 2, 5, 1, 4}));
  Grey right = utils::Rotate_90(image, utils::Direction::Right);
  EXPECT_EQ(Values(right), (std::vector<int>{4, 1, 5, 2, 6, 3}));
  EXPECT_EQ(Values(utils::Rotate_90(left, utils::Direction::Right)),
            Values(image));
}

// The pixels of a colour image row by row, each as its red channel.
std::vector<std::vector<int>> Red_Rows(const Color& image) {
  // One inner vector per row, so a result whose axes were swapped shows its new shape, three rows
  // of two here.
  std::vector<std::vector<int>> rows;
  for (long row = 1; row <= image.Rows(); ++row) {
    rows.emplace_back();
    for (long column = 1; column <= image.Columns(); ++column) {
      rows.back().push_back(image.Get_Pixel(column, row).R);
    }
  }
  return rows;
}

TEST(OrientTest, TurnsAndMirrorsAsEachOrientationSays) {
  // a b c
  // d e f
  enum { a = 1, b, c, d, e, f };
  Color image;
  image.Init(3, 2);
  const int values[2][3] = {{a, b, c}, {d, e, f}};
  for (long row = 1; row <= 2; ++row) {
    for (long column = 1; column <= 3; ++column) {
      const int value = values[row - 1][column - 1];
      image.Set_Pixel(column, row, Px(value, value + 100, value + 200));
    }
  }
  using tarsel::Orientation;
  // Each case lists the red values row by row as Orient shows them. The last four orientations
  // swap axes and yield three rows of two.
  struct Case {
    Orientation orientation;
    std::vector<std::vector<int>> shown;
  } cases[] = {
      {Orientation::kTop_Left, {{a, b, c}, {d, e, f}}},
      {Orientation::kTop_Right, {{c, b, a}, {f, e, d}}},
      {Orientation::kBottom_Right, {{f, e, d}, {c, b, a}}},
      {Orientation::kBottom_Left, {{d, e, f}, {a, b, c}}},
      {Orientation::kLeft_Top, {{a, d}, {b, e}, {c, f}}},
      {Orientation::kRight_Top, {{d, a}, {e, b}, {f, c}}},
      {Orientation::kRight_Bottom, {{f, c}, {e, b}, {d, a}}},
      {Orientation::kLeft_Bottom, {{c, f}, {b, e}, {a, d}}},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(static_cast<int>(test_case.orientation));
    const Color shown = utils::Orient(image, test_case.orientation);
    EXPECT_EQ(Red_Rows(shown), test_case.shown);
    // Every channel moves with its pixel.
    for (long row = 1; row <= shown.Rows(); ++row) {
      for (long column = 1; column <= shown.Columns(); ++column) {
        const Color_Pixel_Type pixel = shown.Get_Pixel(column, row);
        // Green was written as red + 100 and blue as red + 200, so these per-pixel checks catch a
        // channel taken from a different pixel.
        EXPECT_EQ(pixel.V, pixel.R + 100);
        EXPECT_EQ(pixel.B, pixel.R + 200);
      }
    }
  }
  // The source still reads a..f afterwards, so Orient leaves its input alone.
  EXPECT_EQ(Red_Rows(image),
            (std::vector<std::vector<int>>{{a, b, c}, {d, e, f}}));
}

// For each orientation value 1 to 8, the upright pattern is scattered into a stored image through
// Stored_Position, whose 0-based positions get + 1. Columns and rows are swapped when Swaps_Axes
// says so, and Orient must then restore the 5 x 3 picture pixel for pixel.
TEST(OrientTest, UndoesWhatACameraOfThatOrientationStores) {
  const long width = 5;
  const long height = 3;
  const Color upright = Pattern(width, height);
  for (int value = 1; value <= 8; ++value) {
    SCOPED_TRACE(value);
    const auto orientation = static_cast<tarsel::Orientation>(value);
    const bool swaps = tarsel::Swaps_Axes(orientation);
    Color stored;
    stored.Init(swaps ? height : width, swaps ? width : height);
    for (long line = 0; line < height; ++line) {
      for (long column = 0; column < width; ++column) {
        const testing_exif::Position at =
            testing_exif::Stored_Position(value, width, height, column, line);
        stored.Set_Pixel(at.column + 1, at.line + 1,
                         upright.Get_Pixel(column + 1, line + 1));
      }
    }
    const Color shown = utils::Orient(stored, orientation);
    ASSERT_EQ(shown.Columns(), width);
    ASSERT_EQ(shown.Rows(), height);
    for (long line = 1; line <= height; ++line) {
      for (long column = 1; column <= width; ++column) {
        EXPECT_EQ(shown.Get_Pixel(column, line),
                  upright.Get_Pixel(column, line));
      }
    }
  }
}

}  // namespace
