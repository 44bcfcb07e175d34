// The lens calibration file and the zFactors text, parsed from bytes: the
// header checks, the divisor, the refused sizes, and how a zFactors text ends.
#include "k40/calibration_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace orv::k40;

void put16(std::vector<uint8_t> &f, size_t at, uint16_t v) {
  f[at] = uint8_t(v);
  f[at + 1] = uint8_t(v >> 8);
}

// A complete file: divisor 1000, pixel p has (p % 7, -3, 1000).
std::vector<uint8_t> completeFile() {
  std::vector<uint8_t> f(kCalibrationFileBytes);
  put16(f, 0, 0xF011);
  put16(f, 2, 0xB1AD);
  put16(f, 4, 1);
  put16(f, 10, 160);
  put16(f, 12, 120);
  put16(f, 16, 1000);
  for (size_t p = 0; p < 19200; ++p) {
    put16(f, 50 + 6 * p, uint16_t(p % 7));
    put16(f, 52 + 6 * p, uint16_t(int16_t(-3)));
    put16(f, 54 + 6 * p, 1000);
  }
  return f;
}

TEST(K40CalibrationFile, CompleteFileGivesTheDirectionTables) {
  DirectionTables t;
  ASSERT_TRUE(parseCalibrationFile(completeFile(), t));
  ASSERT_EQ(t.x.size(), 19200u);
  EXPECT_FLOAT_EQ(t.x[5], 0.005f);
  EXPECT_FLOAT_EQ(t.y[19199], -0.003f);
  EXPECT_FLOAT_EQ(t.z[100], 1.0f);
}

TEST(K40CalibrationFile, RefusedFiles) {
  struct Case {
    const char *what;
    size_t at;      // byte changed (SIZE_MAX: none)
    uint16_t value; // new 16-bit value there
    long resize;    // change of the length
  };
  const Case cases[] = {
      {"magic", 0, 0xF012, 0},   {"second magic", 2, 0, 0}, {"version 2", 4, 2, 0},
      {"width", 10, 159, 0},     {"height", 12, 121, 0},    {"divisor 0", 16, 0, 0},
      {"one byte short", SIZE_MAX, 0, -1}, {"one byte long", SIZE_MAX, 0, 1},
      {"header only", SIZE_MAX, 0, -long(kCalibrationFileBytes) + 14},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> f = completeFile();
    if (c.at != SIZE_MAX) put16(f, c.at, c.value);
    f.resize(size_t(long(f.size()) + c.resize));
    DirectionTables t;
    EXPECT_FALSE(parseCalibrationFile(f, t));
  }
  DirectionTables t;
  EXPECT_FALSE(parseCalibrationFile({}, t));
}

TEST(K40ZFactors, HowTheTextEnds) {
  std::string complete;
  for (int i = 0; i < 19200; ++i) complete += "1.5\n";
  struct Case {
    std::string text;
    ZFactorsResult result;
    uint32_t count;
  };
  const Case cases[] = {
      {complete, ZFactorsResult::Complete, 19200},
      {"# header line\n" + complete, ZFactorsResult::Complete, 19200},
      {complete + "2.0\n", ZFactorsResult::TooMany, 19201},
      {"1.0\n2.0\n", ZFactorsResult::EndedEarly, 2},
      {"", ZFactorsResult::EndedEarly, 0},
      {"1.0\nabc\n", ZFactorsResult::ParseError, 1},
      // A line longer than 19 characters is read in pieces, each a value.
      {"1111111111111111111222\n", ZFactorsResult::EndedEarly, 2},
      {"1.000000000000000000002.0\n", ZFactorsResult::EndedEarly, 2},
      // Only the first piece of a long "#" line is skipped; its rest is read.
      {"#234567890123456789012\n3\n", ZFactorsResult::EndedEarly, 2},
      {"\n", ZFactorsResult::ParseError, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 30));
    const ZFactorsOutcome o = parseZFactors(c.text);
    EXPECT_EQ(o.result, c.result);
    EXPECT_EQ(o.count, c.count);
  }
}

} // namespace
