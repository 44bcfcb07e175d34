// Fuzz target: the K40 lens calibration file and the zFactors text file.
//
// Input: one control byte, then the file.
//   [0] bit 0-1: 0 = the bytes are the calibration file as they are;
//       1 = a valid 50-byte header, then the bytes tiled up to the length of
//       a complete file, minus [1] bytes (so cut files of every length near
//       the complete size are reached); 2, 3 = the bytes are a zFactors file
// An accepted calibration file gives three tables of 19200 finite values.
#include "k40/calibration_file.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace orv::k40;
  if (size < 1) return 0;
  const uint8_t control = data[0];
  std::span<const uint8_t> body(data + 1, size - 1);
  switch (control & 3) {
  case 0: {
    DirectionTables t;
    if (parseCalibrationFile(body, t)) {
      if (t.x.size() != 19200 || t.y.size() != 19200 || t.z.size() != 19200) std::abort();
      for (size_t i = 0; i < t.x.size(); ++i)
        if (!std::isfinite(t.x[i]) || !std::isfinite(t.y[i]) || !std::isfinite(t.z[i])) std::abort();
    }
    break;
  }
  case 1: {
    std::vector<uint8_t> file(kCalibrationFileBytes);
    static constexpr uint8_t kHeader[14] = {0x11, 0xF0, 0xAD, 0xB1, 1, 0, 0, 0, 0, 0, 160, 0, 120, 0};
    for (size_t i = 0; i < file.size(); ++i) file[i] = body.empty() ? uint8_t(i) : body[i % body.size()];
    for (size_t i = 0; i < sizeof kHeader; ++i) file[i] = kHeader[i];
    const size_t cut = body.empty() ? 0 : body[0];
    file.resize(file.size() - cut);
    DirectionTables t;
    const bool ok = parseCalibrationFile(file, t);
    const bool divisorZero = file.size() > 17 && file[16] == 0 && file[17] == 0;
    if (ok != (cut == 0 && !divisorZero)) std::abort();
    break;
  }
  default: {
    const std::string_view text(reinterpret_cast<const char *>(body.data()), body.size());
    const ZFactorsOutcome o = parseZFactors(text);
    if (o.result == ZFactorsResult::Complete && o.count != kZFactorCount) std::abort();
    break;
  }
  }
  return 0;
}
