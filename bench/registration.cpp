// Registering a 640 x 480 point cloud with a 640 x 480 colour image (lens
// with distortion, a rotated and shifted colour camera), beside a baseline in
// the same process: a plain loop that moves each point into the colour camera,
// projects it with the pinhole model only and copies the colour at the
// rounded pixel (what a caller would write without distortion and without a
// z-buffer). Prints the time per frame and each figure relative to the plain
// loop (our time / baseline time).
#include <velmarix/registration.h>

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr uint16_t kW = 640, kH = 480;
constexpr size_t kN = size_t{kW} * kH;

// Input and output buffers shared by all the benchmarks. The channels hold plain pointers into the
// vectors, so after construction the vectors must not be resized and the object must not be
// copied.
struct Setup {
    std::vector<float> xyz[3];
    std::vector<uint8_t> rgb;
    std::vector<ORV_RegisteredPoint> points;
    std::vector<float> depth;
    ORV_Channel ch[3]{}, color{};
    ORV_IntrinsicData lens{};
    ORV_ExtrinsicData ext{};
    Setup() : rgb(kN * 3), points(kN), depth(kN) {
        bench::fillPattern(rgb);
        // A wall at 2.5 m with a sphere of 0.4 m before it, seen by a depth
        // camera of about 60 degrees.
        for (auto &v : xyz) v.resize(kN);
        // The focal length in pixels sets the field of view: 640 * 0.866 is about 554, and half
        // the width over it, 320 / 554 = 0.577, is the tangent of 30 degrees, so 60 degrees
        // across.
        const float f = kW * 0.866f;
        for (int r = 0; r < kH; ++r)
            for (int k = 0; k < kW; ++k) {
                // Direction of the ray through pixel (k, r) at depth 1. 319.5 and 239.5 are the
                // middle of the index ranges 0..639 and 0..479. Dividing by the length below makes
                // it a unit vector, so that s is a distance in millimetres.
                const double dx = (k - 319.5) / f, dy = (r - 239.5) / f;
                const double len = std::sqrt(dx * dx + dy * dy + 1);
                const double ux = dx / len, uy = dy / len, uz = 1 / len;
                double s = 2500 / uz;
                // Intersects the ray with a sphere of radius 400 centred at (0, 0, 1500): s * s -
                // 2 * b * s + c = 0. A negative disc means the ray misses and keeps the wall
                // distance. The smaller root is the near side: straight ahead b is about 1500 and
                // disc about 160000, so s is about 1500 - 400 = 1100.
                const double b = uz * 1500, c = 1500.0 * 1500 - 400.0 * 400, disc = b * b - c;
                if (disc >= 0) s = b - std::sqrt(disc);
                const size_t i = size_t(r) * kW + k;
                xyz[0][i] = float(s * ux), xyz[1][i] = float(s * uy), xyz[2][i] = float(s * uz);
            }
        for (int k = 0; k < 3; ++k) {
            // Relies on the ids of X, Y and Z being consecutive bits.
            ch[k].id = ORV_ChannelId(ORV_ChannelIdX << k);
            ch[k].xRes = kW, ch[k].yRes = kH;
            ch[k].dataFormat = ORV_DataFormatFloat32;
            ch[k].unit = ORV_UnitMillimeter;
            ch[k].data = reinterpret_cast<uint8_t *>(xyz[k].data());
            ch[k].dataLen = uint32_t(kN * 4);
        }
        color.id = ORV_ChannelIdColor, color.xRes = kW, color.yRes = kH;
        color.dataFormat = ORV_DataFormatRgb24, color.data = rgb.data(), color.dataLen = uint32_t(rgb.size());
        lens.xRes = kW, lens.yRes = kH;
        lens.fx = lens.fy = 540, lens.cx = 319.5f, lens.cy = 239.5f;
        lens.k1 = -0.081f, lens.k2 = 0.012f, lens.p1 = 0.0005f, lens.p2 = -0.0003f;
        // A turn of 0.01 radians, about 0.6 degrees, around the y axis. The matrix is stored row
        // by row, the order in which plainLoop reads it.
        const float a = 0.01f;
        const float rot[9] = {std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)};
        std::memcpy(ext.rotation, rot, sizeof rot);
        ext.translation[0] = -40, ext.translation[1] = 4, ext.translation[2] = 2;
    }
};

// Built on the first call and then reused. The benchmarks call it ahead of their loops, so
// building the scene is not timed.
Setup &setup() {
    static Setup s;
    return s;
}

// Kept out of line so that the baseline stays one separate call per iteration. It writes to the
// same points as ORVregisterPoints does.
__attribute__((noinline)) void plainLoop(Setup &s) {
    const float *R = s.ext.rotation, *T = s.ext.translation;
    const float fx = s.lens.fx, fy = s.lens.fy, cx = s.lens.cx, cy = s.lens.cy;
    for (size_t i = 0; i < kN; ++i) {
        const float X = s.xyz[0][i], Y = s.xyz[1][i], Z = s.xyz[2][i];
        const float xc = R[0] * X + R[1] * Y + R[2] * Z + T[0];
        const float yc = R[3] * X + R[4] * Y + R[5] * Z + T[1];
        const float zc = R[6] * X + R[7] * Y + R[8] * Z + T[2];
        ORV_RegisteredPoint &p = s.points[i];
        p.u = fx * xc / zc + cx, p.v = fy * yc / zc + cy;
        // Rounds to the nearest pixel before the bounds check: 639.4 becomes 639 and is inside,
        // 639.6 becomes 640 and is outside. p.u and p.v keep the unrounded position.
        const long u = std::lround(p.u), v = std::lround(p.v);
        if (zc > 0 && u >= 0 && u < kW && v >= 0 && v < kH) {
            std::memcpy(p.rgb, &s.rgb[(size_t(v) * kW + size_t(u)) * 3], 3);
            p.view = ORV_PointViewSeen;
        } else {
            p.view = ORV_PointViewOutside;
        }
    }
}

void BM_PlainLoop(benchmark::State &state) {
    Setup &s = setup();
    for (auto _ : state) {
        plainLoop(s);
        // Makes the compiler assume that memory is read here, so the results of an iteration
        // cannot be dropped as unused.
        benchmark::ClobberMemory();
    }
}

// The registration object is created once before the loop and freed after it, so the time per
// frame leaves out its setup. depthImage selects which call is timed; the flags go to the
// creation.
void registerWith(benchmark::State &state, uint32_t flags, bool depthImage) {
    Setup &s = setup();
    ORV_Registration *reg = nullptr;
    if (ORVcreateRegistration(&s.lens, &s.ext, flags, &reg) != ORV_StatusOk) {
        state.SkipWithError("ORVcreateRegistration failed");
        return;
    }
    for (auto _ : state) {
        const ORV_Status st = depthImage ? ORVregisterDepthImage(reg, &s.ch[0], &s.ch[1], &s.ch[2], s.depth.data(), kN)
                                         : ORVregisterPoints(reg, &s.ch[0], &s.ch[1], &s.ch[2], &s.color,
                                                             s.points.data(), kN);
        if (st != ORV_StatusOk) state.SkipWithError("registration failed");
        benchmark::ClobberMemory();
    }
    ORVfreeRegistration(&reg);
}

void BM_RegisterPoints(benchmark::State &state) { registerWith(state, ORV_RegistrationFlagNone, false); }
void BM_RegisterPointsNoOcclusion(benchmark::State &state) {
    registerWith(state, ORV_RegistrationFlagNoOcclusion, false);
}
void BM_RegisterDepthImage(benchmark::State &state) { registerWith(state, ORV_RegistrationFlagNone, true); }

// All four use milliseconds: Summary stores the times in the unit of the run, and main prints them
// as ms and divides them by each other.
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegisterPoints)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegisterPointsNoOcclusion)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RegisterDepthImage)->Unit(benchmark::kMillisecond);

// Prints as the console reporter does and also keeps the CPU time per iteration under the function
// name. A later run of the same name replaces the earlier value.
class Summary : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> cpu;
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) cpu[r.run_name.function_name] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Summary summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    benchmark::Shutdown();
    // The map is filled while the benchmarks run, so it can be read only now. A benchmark that did
    // not run reads as 0, and the checks below then leave out its line.
    const double base = summary.cpu["BM_PlainLoop"];
    std::printf("\n640x480 points, 640x480 colour; cpu time per frame and relative to the plain loop "
                "(time / plain loop's):\n");
    for (const char *name : {"BM_RegisterPoints", "BM_RegisterPointsNoOcclusion", "BM_RegisterDepthImage"}) {
        const double t = summary.cpu[name];
        if (t > 0 && base > 0) std::printf("  %-30s %6.3f ms  %.2fx\n", name + 3, t, t / base);
    }
    return 0;
}
