// ORVdecodeJpgToRgb24 against decoding the same 640 x 480 JPEG directly with
// libjpeg-turbo (scanlines straight into the destination rows), both in the
// same run.
#include <velmarix/velmarix.h>

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

constexpr int kWidth = 640, kHeight = 480;

// A camera-like color image: smooth gradients with sensor noise.
const std::vector<uint8_t> &jpegImage() {
    // Encoded once, on the first call, and then shared, so both benchmarks decode identical bytes.
    static const std::vector<uint8_t> image = [] {
        jpeg_compress_struct cinfo;
        jpeg_error_mgr err;
        // The error manager must be in place before jpeg_create_compress, which already reports
        // through it. The standard one ends the process on a fatal error.
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_compress(&cinfo);
        unsigned char *out = nullptr;
        unsigned long outLen = 0;
        // Starting from a null pointer and length 0, libjpeg allocates the output itself and
        // enlarges it as needed. Both variables are final only after jpeg_finish_compress.
        jpeg_mem_dest(&cinfo, &out, &outLen);
        cinfo.image_width = kWidth;
        cinfo.image_height = kHeight;
        cinfo.input_components = 3;
        cinfo.in_color_space = JCS_RGB;
        // The defaults depend on in_color_space, so that is set first. The quality comes
        // afterwards because this call resets the quantization tables.
        jpeg_set_defaults(&cinfo);
        jpeg_set_quality(&cinfo, 85, TRUE);
        jpeg_start_compress(&cinfo, TRUE);
        std::mt19937 rng(3);
        std::vector<uint8_t> row(kWidth * 3);
        while (cinfo.next_scanline < cinfo.image_height) {
            const unsigned y = cinfo.next_scanline;
            for (unsigned x = 0; x < kWidth; ++x) {
                // One draw per pixel serves both red (halved) and blue, while green stays a clean
                // gradient. The fixed seed gives the same image in every run.
                const unsigned noise = rng() % 16;
                row[3 * x] = static_cast<uint8_t>(x * 255 / kWidth + noise / 2);
                row[3 * x + 1] = static_cast<uint8_t>(y * 255 / kHeight);
                row[3 * x + 2] = static_cast<uint8_t>((x + y) / 5 + noise);
            }
            JSAMPROW r = row.data();
            jpeg_write_scanlines(&cinfo, &r, 1);
        }
        jpeg_finish_compress(&cinfo);
        std::vector<uint8_t> bytes(out, out + outLen);
        jpeg_destroy_compress(&cinfo);
        // jpeg_destroy_compress leaves the memory destination's buffer to the caller. It came from
        // malloc, hence free, and only after the copy into bytes.
        std::free(out);
        return bytes;
    }();
    return image;
}

void BM_LibjpegDirect(benchmark::State &state) {
    std::vector<uint8_t> jpeg = jpegImage();
    std::vector<uint8_t> rgb(size_t{kWidth} * kHeight * 3);
    for (auto _ : state) {
        // Set up and torn down in every iteration, so the cost of creating the decompressor counts
        // towards the direct time.
        jpeg_decompress_struct cinfo;
        jpeg_error_mgr err;
        cinfo.err = jpeg_std_error(&err);
        jpeg_create_decompress(&cinfo);
        jpeg_mem_src(&cinfo, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
        jpeg_read_header(&cinfo, TRUE);
        jpeg_start_decompress(&cinfo);
        // Output dimensions are valid only after jpeg_start_decompress. Here the stride is 640 * 3
        // = 1920 bytes, so the last row starts at 479 * 1920 = 919680 in the 921600-byte buffer.
        const size_t stride = size_t{cinfo.output_width} * static_cast<size_t>(cinfo.output_components);
        while (cinfo.output_scanline < cinfo.output_height) {
            JSAMPROW row = rgb.data() + cinfo.output_scanline * stride;
            // Advances output_scanline, which both ends the loop and selects the next destination
            // row.
            jpeg_read_scanlines(&cinfo, &row, 1);
        }
        jpeg_finish_decompress(&cinfo);
        jpeg_destroy_decompress(&cinfo);
        benchmark::DoNotOptimize(rgb.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ORVdecodeJpgToRgb24(benchmark::State &state) {
    std::vector<uint8_t> jpeg = jpegImage();
    std::vector<uint8_t> rgb(size_t{kWidth} * kHeight * 3);
    for (auto _ : state) {
        if (ORVdecodeJpgToRgb24(nullptr, jpeg.data(), static_cast<uint32_t>(jpeg.size()), rgb.data(),
                                static_cast<uint32_t>(rgb.size())) != ORV_StatusOk) {
            // Marks the run as failed; the break then leaves the loop at once instead of timing
            // further failures.
            state.SkipWithError("decoding failed");
            break;
        }
        benchmark::DoNotOptimize(rgb.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_LibjpegDirect);
BENCHMARK(BM_ORVdecodeJpgToRgb24);

// CPU time per decode of each way, for the ratio printed after the table.
double gDirect = 0, gOurs = 0;

void collect(const benchmark::BenchmarkReporter::Run &run) {
    if (run.iterations == 0) return;
    // CPU time per iteration in the benchmark's time unit, nanoseconds by default. Both benchmarks
    // use the same unit, so it cancels out in the ratio.
    const double seconds = run.GetAdjustedCPUTime();
    if (run.run_name.function_name == "BM_LibjpegDirect") gDirect = seconds;
    if (run.run_name.function_name == "BM_ORVdecodeJpgToRgb24") gOurs = seconds;
}

void printRatio() {
    // Either value stays 0 when its benchmark was filtered out, and then no ratio is printed.
    if (gDirect <= 0 || gOurs <= 0) return;
    // Times are divided, so lower is better: 2.1 ms against 2.0 ms gives 1.050x and "ok", 2.4 ms
    // gives 1.200x and "ABOVE TARGET". The verdict is only printed and does not change the exit
    // status.
    const double ratio = gOurs / gDirect;
    std::printf("\nORVdecodeJpgToRgb24 time / direct libjpeg-turbo time (640 x 480, %zu bytes): %.3fx "
                "(target <= 1.1x) %s\n",
                jpegImage().size(), ratio, ratio <= 1.1 ? "ok" : "ABOVE TARGET");
}

} // namespace

int main(int argc, char **argv) {
    // The reporter calls printRatio from Finalize, once collect has seen the runs.
    bench::CollectingReporter reporter(collect, printRatio);
    return bench::runBenchmarks(argc, argv, &reporter) ? 0 : 1;
}
