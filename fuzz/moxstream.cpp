// Fuzz target: a moxstream file made of the input is opened as a stream and
// stepped through with jumps forward and backward. Every outcome must be a
// status (and events), never a crash, hang or leak.
#include <velmarix/velmarix.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

void onFrame(ORV_WrapperInst *, ORV_Frame *) {}

std::string tempPath() {
    static std::string path = [] {
        char pattern[] = "/tmp/velmarix-fuzz-moxstream-XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0) close(fd);
        return std::string(pattern);
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > (8u << 20)) return 0;
    const std::string path = tempPath();
    FILE *file = std::fopen(path.c_str(), "wb");
    if (!file) return 0;
    if (size) std::fwrite(data, 1, size, file);
    std::fclose(file);

    ORV_Config config;
    ORVinitConfig(&config);
    config.deviceType = ORV_DeviceTypeGenericStream;
    config.moxstreamFilename = const_cast<char *>(path.c_str());
    config.frameArrivedEx = onFrame;
    ORV_WrapperInst *handle = nullptr;
    if (ORVopen(&config, &handle) != ORV_StatusOk) return 0;

    float count = 0;
    ORVgetLibParam(handle, ORV_LibParamStreamTotalFrameCount, &count);
    ORV_DeviceInfo *info = nullptr;
    if (ORVgetDeviceInfo(handle, &info) == ORV_StatusOk) ORVfreeDeviceInfo(info);
    for (int i = 0; i < 12; ++i) ORVsetLibParam(handle, ORV_LibParamStreamPos, static_cast<float>(i));
    ORVsetLibParam(handle, ORV_LibParamStreamPosIncrement, -4);
    ORVsetLibParam(handle, ORV_LibParamStreamPos, 1000);
    ORVsetLibParam(handle, ORV_LibParamStreamPos, 2);
    if (ORVclose(&handle) != ORV_StatusOk) std::abort();
    return 0;
}
