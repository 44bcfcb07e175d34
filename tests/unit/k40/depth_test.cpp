// K40 depth conversion: the distance scale of the modulation frequency, the
// mirrored rows, the choice of sub-image, the accepted frame lengths and
// output sizes, the slot checks, the built-in direction tables and 3D
// coordinates, and smoothing switched on per slot.
#include "k40_frames.h"

#include "k40/depth.h"
#include "k40/device_table.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace orv::k40;
using k40test::FilledSlot;
using k40test::RawFrame;

// The fixture fills this slot of the device table. SlotChecks uses kSlot + 1 as a slot that was
// not filled, so a fixture that filled a second slot there would break that test.
constexpr int kSlot = 3;

// GoogleTest builds a new fixture for each test, so each one starts with a slot that holds the
// built-in direction tables, smoothing off and window 3. The destructor of slot_ frees the slot
// again, which keeps tables or smoothing settings changed by one test from reaching the next.
class K40Depth : public ::testing::Test {
protected:
  FilledSlot slot_{kSlot};
  // One float per pixel of the 160 x 120 image. The start value -7 cannot come from converting an
  // unsigned 16-bit pixel, so a pixel still holding it was not written.
  std::vector<float> out_ = std::vector<float>(19200, -7.0f);
};

struct ScaleCase {
  uint32_t hz;
  uint16_t raw;
  float metres;
};

TEST_F(K40Depth, DistanceScaleOfTheModulationFrequency) {
  // 20 MHz: 7.494811 m of unambiguous range over 65535 steps;
  // 2287269 Hz: one step is a millimetre.
  const ScaleCase cases[] = {
      {20000000, 65535, 7.494811f}, {20000000, 1, 0.00011436349f}, {2287269, 1000, 1.0000002f}, {2287269, 1, 0.001f}};
  for (const auto &c : cases) {
    // The frequency sits in the sub-image header, so each case needs a frame of its own.
    RawFrame frame({1u}, c.hz);
    frame.pixel(0, 7, 11, c.raw);
    ASSERT_EQ(calcDistances(kSlot, frame.data(), frame.size(), out_.data(), 76800, kDistanceMetres, nullptr),
              kDepthOk);
    EXPECT_FLOAT_EQ(out_[7 * 160 + 11], c.metres) << c.hz << " Hz, raw " << c.raw;
    // The other pixels of the frame are zero, and raw 0 has to come out as 0 m. This also shows
    // that the whole image is written, not just the pixel that was set.
    EXPECT_EQ(out_[0], 0.0f);
  }
}

// Pixel (119, 159) has index 119 * 160 + 159 = 19199, the last one, so the loop bounds are covered
// too. With flags 0 the call still succeeds, and a caller cannot tell from the return code that
// its buffer was left as it was.
TEST_F(K40Depth, RawPhaseAsFloatAndNeitherFlagLeavesOutput) {
  RawFrame frame({1});
  frame.pixel(0, 119, 159, 65535);
  ASSERT_EQ(calcDistances(kSlot, frame.data(), frame.size(), out_.data(), 76800, kDistanceRawPhase, nullptr), 0);
  EXPECT_EQ(out_[19199], 65535.0f);
  std::vector<float> untouched(19200, -7.0f);
  ASSERT_EQ(calcDistances(kSlot, frame.data(), frame.size(), untouched.data(), 76800, 0, nullptr), 0);
  EXPECT_EQ(untouched, std::vector<float>(19200, -7.0f));
}

// The metre scale divides by the frequency, so a header with 0 Hz has to be refused before the
// division. Only the metre conversion depends on it, which is why the same frame passes as raw
// phase.
TEST_F(K40Depth, FrameWithoutModulationFrequencyIsUnusable) {
  RawFrame frame({1}, 0);
  frame.fill(0, 100);
  EXPECT_EQ(calcDistances(kSlot, frame.data(), frame.size(), out_.data(), 76800, kDistanceMetres, nullptr),
            kDepthUnusableData);
  // The raw phase needs no frequency.
  EXPECT_EQ(calcDistances(kSlot, frame.data(), frame.size(), out_.data(), 76800, kDistanceRawPhase, nullptr), 0);
}

// Every conversion delivers the stored row 0, 1, ..., 159 as 159, ..., 0.
TEST_F(K40Depth, StoredRowsAreMirrored) {
  // The types select distance, amplitude, intensity, flag and phase images in this order, and each
  // has its own conversion function and element type.
  for (uint32_t type : {1u, 2u, 3u, 4u, 5u}) {
    RawFrame frame({type});
    // This uses stored() and not pixel(), because pixel() already mirrors the column and would
    // hide a conversion that forgot to.
    for (int j = 0; j < 160; ++j) frame.stored(0, 5, j, uint16_t(j));
    // A double holds each float, 32-bit and 16-bit result here exactly, so one comparison serves
    // all five types. The start value -1 matches no expected column.
    std::vector<double> row(160, -1);
    std::vector<float> f(19200);
    std::vector<uint32_t> u32(19200);
    std::vector<uint16_t> u16(19200);
    int code = -1;
    switch (type) {
    case 1:
      // The raw phase is requested so that the small integers come back unscaled and can be
      // compared exactly.
      code = calcDistances(kSlot, frame.data(), frame.size(), f.data(), 76800, kDistanceRawPhase, nullptr);
      for (int c = 0; c < 160; ++c) row[c] = f[5 * 160 + c];
      break;
    case 2:
      code = calcAmplitudes(frame.data(), frame.size(), f.data(), 76800, nullptr);
      for (int c = 0; c < 160; ++c) row[c] = f[5 * 160 + c];
      break;
    case 3:
      // The size argument is in bytes: 19200 pixels of 2 bytes are 38400, against 76800 for the
      // 4-byte outputs.
      code = calc_intensities(frame.data(), frame.size(), u16.data(), 38400);
      for (int c = 0; c < 160; ++c) row[c] = u16[5 * 160 + c];
      break;
    case 4:
      code = calcFlags(frame.data(), frame.size(), u32.data(), 76800, nullptr);
      for (int c = 0; c < 160; ++c) row[c] = u32[5 * 160 + c];
      break;
    case 5:
      code = calc_phases(frame.data(), frame.size(), u16.data(), 38400, 0);
      for (int c = 0; c < 160; ++c) row[c] = u16[5 * 160 + c];
      break;
    }
    ASSERT_EQ(code, 0) << "type " << type;
    for (int c = 0; c < 160; ++c) ASSERT_EQ(row[c], 159 - c) << "type " << type << " column " << c;
  }
}

TEST_F(K40Depth, FirstSubImageOfEachTypeIsUsed) {
  // Two distance images with different fill values, at indices 2 and 3, show which one is taken:
  // 33 means the first and 44 would mean the second.
  RawFrame frame({2, 4, 1, 1});
  frame.fill(0, 11);
  frame.fill(1, 22);
  frame.fill(2, 33);
  frame.fill(3, 44);
  // 9 is no index of this four-image frame, so the check after the call proves that the index was
  // written.
  uint8_t sub = 9;
  ASSERT_EQ(calcDistances(kSlot, frame.data(), frame.size(), out_.data(), 76800, kDistanceRawPhase, &sub), 0);
  EXPECT_EQ(sub, 2);
  EXPECT_EQ(out_[100], 33.0f);
  ASSERT_EQ(calcAmplitudes(frame.data(), frame.size(), out_.data(), 76800, &sub), 0);
  EXPECT_EQ(sub, 0);
  EXPECT_EQ(out_[100], 11.0f);
  std::vector<uint32_t> flags(19200);
  ASSERT_EQ(calcFlags(frame.data(), frame.size(), flags.data(), 76800, &sub), 0);
  EXPECT_EQ(sub, 1);
  EXPECT_EQ(flags[100], 22u);

  // A frame of one amplitude image has no distances.
  RawFrame amplitudes({2});
  EXPECT_EQ(calcDistances(kSlot, amplitudes.data(), amplitudes.size(), out_.data(), 76800, 1, nullptr), -10);
  EXPECT_EQ(calcAmplitudes(amplitudes.data(), amplitudes.size(), out_.data(), 76800, nullptr), 0);
  EXPECT_EQ(calcFlags(amplitudes.data(), amplitudes.size(), flags.data(), 76800, nullptr), -10);
}

TEST_F(K40Depth, AcceptedRawLengths) {
  // A frame of four distance images, offered at many lengths.
  RawFrame frame({1, 2, 4, 1});
  // The fifth, zeroed sub-image only provides memory behind the longest length offered, 5 * 38912
  // = 194560, so that a conversion reading that far would stay inside the buffer.
  frame.bytes().resize(5 * 38912);
  for (uint32_t len : {0u, 1u, 512u, 38911u, 38912u, 38913u, 77823u, 77824u, 116736u, 155647u, 155648u, 155649u,
                       194560u}) {
    // Only one to four whole sub-images are accepted. One byte more or less, as in 38911 or
    // 155649, is refused, and so are five whole sub-images.
    const bool accepted = len == 38912 || len == 77824 || len == 116736 || len == 155648;
    const int expected = accepted ? 0 : -10;
    std::vector<uint32_t> flags(19200);
    EXPECT_EQ(calcDistances(kSlot, frame.data(), len, out_.data(), 76800, 1, nullptr), expected) << len;
    // Amplitudes and flags live in sub-images 1 and 2: a shorter accepted
    // frame lacks them.
    EXPECT_EQ(calcAmplitudes(frame.data(), len, out_.data(), 76800, nullptr), len >= 77824 && accepted ? 0 : -10)
        << len;
    // The flag image is the third sub-image and ends at byte 3 * 38912 = 116736. At 77824 bytes
    // the length is valid, but the search finds no flag image.
    EXPECT_EQ(calcFlags(frame.data(), len, flags.data(), 76800, nullptr), len >= 116736 && accepted ? 0 : -10)
        << len;
  }
  EXPECT_EQ(calcDistances(kSlot, nullptr, 38912, out_.data(), 76800, 1, nullptr), -10);
}

// Limits are in bytes and sit exactly at the image size: 19200 * 4 = 76800 and 19200 * 2 = 38400.
// One byte less is refused.
TEST_F(K40Depth, OutputSizeLimits) {
  RawFrame frame({1, 2, 4, 5});
  std::vector<uint32_t> flags(19200);
  std::vector<uint16_t> u16(19200);
  EXPECT_EQ(calcDistances(kSlot, frame.data(), frame.size(), out_.data(), 76799, 1, nullptr), -10);
  EXPECT_EQ(calcAmplitudes(frame.data(), frame.size(), out_.data(), 76799, nullptr), -10);
  EXPECT_EQ(calcFlags(frame.data(), frame.size(), flags.data(), 76799, nullptr), -10);
  EXPECT_EQ(calc_phases(frame.data(), frame.size(), u16.data(), 38399, 3), -10);
  // The refused calls must not have written part of an image first. This has to be checked before
  // the successful calls below overwrite out_.
  EXPECT_EQ(out_, std::vector<float>(19200, -7.0f));
  EXPECT_EQ(calcDistances(kSlot, frame.data(), frame.size(), out_.data(), 76800, 1, nullptr), 0);
  EXPECT_EQ(calcAmplitudes(frame.data(), frame.size(), out_.data(), 76800, nullptr), 0);
  EXPECT_EQ(calcFlags(frame.data(), frame.size(), flags.data(), 76800, nullptr), 0);
  EXPECT_EQ(calc_phases(frame.data(), frame.size(), u16.data(), 38400, 3), 0);
}

// Unlike the distance, amplitude and flag conversions, calc_phases does not search for its type.
// The caller names the index, which must lie inside the frame and belong to a sub-image of type 5.
TEST_F(K40Depth, PhasesOfTheNamedSubImage) {
  RawFrame frame({5, 2, 5});
  frame.fill(2, 1234);
  std::vector<uint16_t> u16(19200);
  EXPECT_EQ(calc_phases(frame.data(), frame.size(), u16.data(), 38400, 0), 0);
  EXPECT_EQ(calc_phases(frame.data(), frame.size(), u16.data(), 38400, 1), -10); // an amplitude image
  EXPECT_EQ(calc_phases(frame.data(), frame.size(), u16.data(), 38400, 2), 0);
  EXPECT_EQ(u16[19199], 1234);
  EXPECT_EQ(calc_phases(frame.data(), frame.size(), u16.data(), 38400, 3), -10); // beyond the frame
  EXPECT_EQ(calc_phases(frame.data(), frame.size(), u16.data(), 38400, 4), -10);
  EXPECT_EQ(calc_phases(frame.data(), frame.size(), u16.data(), 38400, -1), -10);
  // Phases need only the sub-image itself, not an accepted frame length.
  EXPECT_EQ(calc_phases(frame.data(), 38912, u16.data(), 38400, 0), 0);
  EXPECT_EQ(calc_phases(frame.data(), 38911, u16.data(), 38400, 0), -10);
}

// Intensities are not searched for either: an image of type 3 at index 1 is not found, although
// the frame contains one.
TEST_F(K40Depth, IntensitiesOnlyFromSubImageZero) {
  std::vector<uint16_t> u16(19200);
  RawFrame second({2, 3});
  EXPECT_EQ(calc_intensities(second.data(), second.size(), u16.data(), 38400), -10);
  RawFrame first({3});
  first.fill(0, 77);
  EXPECT_EQ(calc_intensities(first.data(), 38911, u16.data(), 38400), -10);
  EXPECT_EQ(calc_intensities(first.data(), first.size(), u16.data(), 38399), -10);
  ASSERT_EQ(calc_intensities(first.data(), first.size(), u16.data(), 38400), 0);
  EXPECT_EQ(u16[0], 77);
}

TEST_F(K40Depth, SlotChecks) {
  RawFrame frame({1});
  std::vector<float> x(19200), y(19200), z(19200);
  // -1, 10 and 200 lie outside the table, while kSlot + 1 is a valid index whose entry is not in
  // use. All of them give the same code, -20.
  for (int slot : {-1, 10, 200, kSlot + 1}) {
    EXPECT_EQ(calcDistances(slot, frame.data(), frame.size(), out_.data(), 76800, 1, nullptr), -20) << slot;
    EXPECT_EQ(calc3Dcoordinates(slot, frame.data(), frame.size(), x.data(), y.data(), z.data(), nullptr), -20);
    EXPECT_EQ(set3DCalibArrays(slot, x.data(), y.data(), z.data()), -20);
    EXPECT_EQ(setBilateralStatus(slot, 1), -20);
    EXPECT_EQ(setBilateralWindow(slot, 5), -20);
  }
  // A slot in use whose handle is gone is not usable either.
  auto &e = device_container[kSlot];
  // in_use stays 1 here, so this reaches the handle check alone. The fixture's destructor still
  // frees the entry afterwards.
  e.handle = nullptr;
  EXPECT_EQ(calcDistances(kSlot, frame.data(), frame.size(), out_.data(), 76800, 1, nullptr), -20);
}

// The rows by which the built-in tables are known, to six significant digits.
TEST(K40DirectionTables, TellingRows) {
  struct Row {
    int r, c;
    const char *dx, *dy, *dz;
  };
  const Row rows[] = {
      {0, 0, "-0.598682", "-0.466109", "0.651357"},    {0, 159, "0.619861", "-0.456404", "0.638264"},
      {119, 0, "-0.596728", "0.459426", "0.657857"},   {119, 159, "0.618305", "0.44969", "0.64452"},
      {60, 80, "0.0282907", "0.00540178", "0.999573"}, {60, 0, "-0.648823", "0.00289926", "0.760888"},
      {60, 159, "0.674123", "0.00259407", "0.738578"}, {0, 80, "0.0255745", "-0.530229", "0.847438"},
      {119, 80, "0.0254524", "0.525986", "0.850093"},
  };
  // %g prints six significant digits and drops trailing zeros, so 0.449690 becomes "0.44969". The
  // expected strings must be written in that form, because they are compared as text.
  auto six = [](float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", double(v));
    return std::string(text);
  };
  for (const Row &row : rows) {
    const int i = row.r * 160 + row.c;
    EXPECT_EQ(six(defaultDirectionsX()[i]), row.dx) << row.r << "," << row.c;
    EXPECT_EQ(six(defaultDirectionsY()[i]), row.dy) << row.r << "," << row.c;
    EXPECT_EQ(six(defaultDirectionsZ()[i]), row.dz) << row.r << "," << row.c;
  }
}

TEST(K40DirectionTables, UnitRaysQuantisedBy32767) {
  const float *dx = defaultDirectionsX(), *dy = defaultDirectionsY(), *dz = defaultDirectionsZ();
  for (int i = 0; i < 19200; ++i) {
    const double len = std::sqrt(double(dx[i]) * dx[i] + double(dy[i]) * dy[i] + double(dz[i]) * dz[i]);
    // Rounding a component to a multiple of 1/32767 moves it by at most half a step, so the length
    // changes by less than one step. Three steps leave room for float error.
    ASSERT_NEAR(len, 1.0, 3.0 / 32767) << i;
    // Scaled back by 32767, each component must be nearly an integer. The 1e-2 absorbs the float
    // representation error, which grows to about 0.002 at this scale.
    for (float v : {dx[i], dy[i], dz[i]}) ASSERT_NEAR(v * 32767.0, std::round(v * 32767.0), 1e-2) << i;
    ASSERT_GT(dz[i], 0.6f);
  }
  // The same tables on every call: built once.
  EXPECT_EQ(defaultDirectionsX(), dx);
}

TEST_F(K40Depth, CoordinatesFromTheDirectionTables) {
  // The distance image is placed second, so the returned index 1 also shows that the search of
  // calcDistances applies to coordinates.
  RawFrame frame({2, 1}, 2287269);
  frame.fill(1, 2000); // 2 m along every ray
  std::vector<float> x(19200), y(19200), z(19200);
  uint8_t sub = 9;
  ASSERT_EQ(calc3Dcoordinates(kSlot, frame.data(), frame.size(), x.data(), y.data(), z.data(), &sub), 0);
  EXPECT_EQ(sub, 1);
  // d is computed in float throughout because the checks below compare exactly. The scale is about
  // 0.001 m per step, so raw 2000 gives about 2 m.
  const float d = 2000 * ((149896224.0f / 2287269.0f) / 65535.0f);
  for (int i : {0, 159, 60 * 160 + 80, 19199}) {
    EXPECT_EQ(x[i], defaultDirectionsX()[i] * d);
    EXPECT_EQ(y[i], defaultDirectionsY()[i] * d);
    EXPECT_EQ(z[i], d * defaultDirectionsZ()[i]);
  }
  EXPECT_LT(x[0], 0.0f); // left and up
  EXPECT_LT(y[0], 0.0f);
  EXPECT_GT(x[19199], 0.0f); // right and down
  EXPECT_GT(y[19199], 0.0f);

  // Replaced tables are used from the next frame on.
  std::vector<float> ones(19200, 1.0f), twos(19200, 2.0f), threes(19200, 3.0f);
  ASSERT_EQ(set3DCalibArrays(kSlot, ones.data(), twos.data(), threes.data()), 0);
  ASSERT_EQ(calc3Dcoordinates(kSlot, frame.data(), frame.size(), x.data(), y.data(), z.data(), nullptr), 0);
  EXPECT_EQ(x[500], d);
  EXPECT_EQ(y[500], 2 * d);
  EXPECT_EQ(z[500], 3 * d);

  // Tables taken away fall back to the built-in ones instead of being read
  // through a null pointer.
  ASSERT_EQ(set3DCalibArrays(kSlot, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(calc3Dcoordinates(kSlot, frame.data(), frame.size(), x.data(), y.data(), z.data(), nullptr), 0);
  EXPECT_EQ(x[0], defaultDirectionsX()[0] * d);

  // Failures of the distances come back unchanged.
  RawFrame amplitudes({2});
  EXPECT_EQ(calc3Dcoordinates(kSlot, amplitudes.data(), amplitudes.size(), x.data(), y.data(), z.data(), nullptr),
            -10);
}

TEST_F(K40Depth, SmoothingSwitchedOnPerSlot) {
  RawFrame frame({1}, 2287269);
  for (int r = 0; r < 120; ++r)
    for (int c = 0; c < 160; ++c) frame.pixel(0, r, c, c < 80 ? 1000 : 3000);
  // The unsmoothed reference has to be taken now, while the slot still has smoothing off.
  std::vector<float> plain(19200);
  ASSERT_EQ(calcDistances(kSlot, frame.data(), frame.size(), plain.data(), 76800, 1, nullptr), 0);

  ASSERT_EQ(setBilateralStatus(kSlot, 1), 0);
  ASSERT_EQ(setBilateralWindow(kSlot, 5), 0);
  ASSERT_EQ(calcDistances(kSlot, frame.data(), frame.size(), out_.data(), 76800, 1, nullptr), 0);
  // Columns 79 and 80 are the two sides of the step from 1 m to 3 m. Smoothing pulls the near side
  // up and the far side down. Window 5 reaches two pixels, so column 40 sees only equal neighbours
  // and keeps its value.
  EXPECT_GT(out_[60 * 160 + 79], plain[60 * 160 + 79]);
  EXPECT_LT(out_[60 * 160 + 80], plain[60 * 160 + 80]);
  EXPECT_NEAR(out_[60 * 160 + 40], plain[60 * 160 + 40], 1e-5);

  // An invalid window leaves the distances unsmoothed and still succeeds.
  ASSERT_EQ(setBilateralWindow(kSlot, 4), 0);
  testing::internal::CaptureStderr();
  ASSERT_EQ(calcDistances(kSlot, frame.data(), frame.size(), out_.data(), 76800, 1, nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "window size has to be an odd value >= 3\n");
  EXPECT_EQ(out_, plain);
}

} // namespace

namespace {

using namespace orv::k40;
using k40test::RawFrame;

// The conversion with its settings as arguments needs no driver slot, and
// gives what the slot-based form gives with the same settings.
TEST(K40DepthSettings, ConversionWithoutASlot) {
  RawFrame frame({1}, 2287269);
  for (int r = 0; r < 120; ++r)
    for (int c = 0; c < 160; ++c) frame.pixel(0, r, c, uint16_t(c < 80 ? 1000 : 3000));
  std::vector<float> ones(19200, 1.0f), twos(19200, 2.0f), threes(19200, 3.0f);
  // The settings hold plain pointers to the vectors above, which must therefore outlive every call
  // that uses them.
  DepthSettings settings;
  settings.dx = ones.data();
  settings.dy = twos.data();
  settings.dz = threes.data();
  settings.smooth = true;
  settings.window = 5;

  std::vector<float> alone(19200), x(19200), y(19200), z(19200);
  ASSERT_EQ(distances(frame.data(), frame.size(), alone.data(), 76800, kDistanceMetres, settings, nullptr), 0);
  ASSERT_EQ(coordinates3D(frame.data(), frame.size(), x.data(), y.data(), z.data(), settings, nullptr), 0);
  // Index 60 * 160 + 79 lies right at the step, where smoothing changes the value. With a table of
  // ones, x must equal the smoothed distance there, so the coordinates are built from smoothed
  // distances too.
  for (size_t i : {size_t(0), size_t(60 * 160 + 79), size_t(19199)}) {
    EXPECT_FLOAT_EQ(x[i], alone[i]);
    EXPECT_FLOAT_EQ(y[i], 2 * alone[i]);
    EXPECT_FLOAT_EQ(z[i], 3 * alone[i]);
  }

  // This slot keeps the built-in direction tables, unlike settings. The distances must still match
  // exactly, since only the smoothing switch and the window affect them.
  k40test::FilledSlot slot(5);
  ASSERT_EQ(setBilateralStatus(5, 1), 0);
  ASSERT_EQ(setBilateralWindow(5, 5), 0);
  std::vector<float> viaSlot(19200);
  ASSERT_EQ(calcDistances(5, frame.data(), frame.size(), viaSlot.data(), 76800, kDistanceMetres, nullptr), 0);
  EXPECT_EQ(viaSlot, alone);
}

} // namespace
