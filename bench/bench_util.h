// Helpers shared by the benchmarks. Header-only: every bench/*.cpp is a
// program of its own.
#pragma once

#include <velmarix/velmarix.h>

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <random>
#include <span>
#include <utility>
#include <vector>

namespace bench {

// Pseudo-random bytes from a fixed seed: the same content in every run.
inline void fillRandom(std::span<uint8_t> bytes, uint32_t seed) {
    std::mt19937 rng(seed);
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(rng());
}

// The bytes i * 7: varied content that costs nothing to make.
inline void fillPattern(std::span<uint8_t> bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
}

// Points the configuration's control channel, TCP or UDP, at 127.0.0.1:port.
inline void useLoopbackControl(ORV_Config &config, bool tcp, uint16_t port) {
    static uint8_t loopback[4] = {127, 0, 0, 1};
    if (tcp) {
        config.tcpDeviceIpAddr = loopback;
        config.tcpDeviceIpAddrLen = 4;
        config.tcpControlPort = port;
    } else {
        config.udpControlOutIpAddr = loopback;
        config.udpControlOutIpAddrLen = 4;
        config.udpControlOutPort = port;
    }
}

// The console table, and each run that stands for its benchmark (the run
// itself, or the median when it is repeated) handed to `collect`, so that the
// ratios can be printed after the table (`finish` runs when the table is done).
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    explicit CollectingReporter(std::function<void(const Run &)> collect, std::function<void()> finish = {})
        : collect_(std::move(collect)), finish_(std::move(finish)) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            collect_(run);
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        if (finish_) finish_();
    }

private:
    std::function<void(const Run &)> collect_;
    std::function<void()> finish_;
};

// The run's bytes_per_second counter; false when it has none.
inline bool bytesPerSecond(const benchmark::BenchmarkReporter::Run &run, double *rate) {
    const auto it = run.counters.find("bytes_per_second");
    if (it == run.counters.end()) return false;
    *rate = it->second.value;
    return true;
}

// Initializes the library of benchmarks, runs them (into `reporter`, if
// given) and shuts down. False, with nothing run, when an argument was not
// recognized.
inline bool runBenchmarks(int argc, char **argv, benchmark::BenchmarkReporter *reporter = nullptr) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
    if (reporter) benchmark::RunSpecifiedBenchmarks(reporter);
    else benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return true;
}

} // namespace bench
