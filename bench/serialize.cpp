// Serialization of a 640x480 multi-channel frame against memcpy of the same
// number of bytes (the floor any serializer pays), measured in one process.
#include <velmarix/frame.h>
#include <velmarix/serialize.h>

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Distance, amplitude (16 bit), flags (8 bit) and X, Y, Z (float), with a
// metadata entry on the distances, like a full frame of a VGA device.
ORV_Frame *vgaFrame() {
    struct Spec {
        int32_t id;
        int32_t format;
    } specs[] = {{ORV_ChannelIdDistance, ORV_DataFormatUInt16}, {ORV_ChannelIdAmplitude, ORV_DataFormatUInt16},
                 {ORV_ChannelIdFlags, ORV_DataFormatUInt8},     {ORV_ChannelIdX, ORV_DataFormatFloat32},
                 {ORV_ChannelIdY, ORV_DataFormatFloat32},       {ORV_ChannelIdZ, ORV_DataFormatFloat32}};
    auto *frame = static_cast<ORV_Frame *>(std::calloc(1, sizeof(ORV_Frame)));
    for (const Spec &s : specs) {
        const uint32_t len = 640u * 480u * (static_cast<uint32_t>(s.format) & 0xF);
        auto *data = static_cast<uint8_t *>(std::malloc(len));
        bench::fillPattern({data, len});
        ORVinsertChannelDataIntoFrame(frame, s.id, 640, 480, s.format, ORV_UnitMillimeter, 1000, 20000000, data, len);
    }
    auto *meta = static_cast<uint8_t *>(std::malloc(1280));
    std::memset(meta, 1, 1280);
    ORVinsertMetadataDataIntoChannel(frame->channels[0], ORV_MetadataIdTrailingLine, meta, 1280);
    return frame;
}

struct Fixture {
    ORV_Frame *frame = vgaFrame();
    uint32_t length = 0;
    std::vector<uint8_t> block;
    std::vector<uint8_t> target;
    Fixture() {
        ORVgetSerializedLength(frame, &length);
        block.resize(length);
        target.resize(length);
        uint32_t len = length;
        ORVserializeFrame(frame, block.data(), &len);
    }
    ~Fixture() { ORVfreeFrame(&frame); }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

void BM_MemcpyBaseline(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        std::memcpy(f.target.data(), f.block.data(), f.length);
        benchmark::DoNotOptimize(f.target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.length);
}

void BM_SerializeFrame(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        uint32_t len = f.length;
        if (ORVserializeFrame(f.frame, f.target.data(), &len) != ORV_StatusOk) state.SkipWithError("serialize");
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.length);
}

// The allocations any deserializer must make for a frame the client then
// owns: one fresh buffer per channel, filled and released. With the default
// allocator the fresh pages' first-touch faults dominate both this and the
// deserializer (run with MALLOC_TRIM_THRESHOLD_ / MALLOC_MMAP_THRESHOLD_ raised
// to see the copy cost alone).
void BM_AllocCopyFreeBaseline(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        std::vector<uint8_t *> buffers;
        for (uint32_t c = 0; c < f.frame->channelsLen; ++c) {
            const ORV_Channel *channel = f.frame->channels[c];
            auto *p = static_cast<uint8_t *>(std::malloc(channel->dataLen));
            std::memcpy(p, channel->data, channel->dataLen);
            buffers.push_back(p);
        }
        benchmark::DoNotOptimize(buffers.data());
        benchmark::ClobberMemory();
        for (uint8_t *p : buffers) std::free(p);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.length);
}

// Includes releasing the frame: every deserialized frame is freed by someone.
void BM_DeserializeFrame(benchmark::State &state) {
    Fixture &f = fixture();
    for (auto _ : state) {
        ORV_Frame *out = nullptr;
        uint32_t len = f.length;
        if (ORVdeserializeFrame(&out, f.block.data(), &len) != ORV_StatusOk) state.SkipWithError("deserialize");
        benchmark::DoNotOptimize(out);
        ORVfreeFrame(&out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * f.length);
}

} // namespace

BENCHMARK(BM_MemcpyBaseline);
BENCHMARK(BM_SerializeFrame);
BENCHMARK(BM_AllocCopyFreeBaseline);
BENCHMARK(BM_DeserializeFrame);
BENCHMARK_MAIN();
