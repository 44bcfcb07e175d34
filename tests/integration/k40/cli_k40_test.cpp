// The command-line program with simulated K40 cameras (--k40-sim): the
// program runs itself again with the simulated USB bus preloaded.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <string>

namespace {

const std::string kTool = std::string(VELMARIX_BINARY_DIR) + "/tools/velmarix";

// Runs the tool; its exit code and everything it printed.
int runTool(const std::string &args, std::string *output) {
    // --k40-sim runs the program again with the simulated USB bus preloaded;
    // in a sanitizer build that library then comes before the sanitizer's
    // runtime, which AddressSanitizer would refuse.
    const char *asan = std::getenv("ASAN_OPTIONS");
    const std::string env = std::string("ASAN_OPTIONS=verify_asan_link_order=0") + (asan && *asan ? ":" : "") +
                            (asan ? asan : "");
    FILE *p = popen(("env '" + env + "' timeout 60 " + kTool + " " + args + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class CliK40 : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kTool)) GTEST_SKIP() << "velmarix not built";
    }
};

TEST_F(CliK40, DiscoverListsBothSimulatedCameras) {
    std::string out;
    ASSERT_EQ(runTool("discover --k40-sim --seconds 0.5", &out), 0) << out;
    EXPECT_NE(out.find("731-4408-1"), std::string::npos) << out;
    EXPECT_NE(out.find("731-4662-1"), std::string::npos) << out;
}

TEST_F(CliK40, StreamWritesADepthImageOfTheSelectedCamera) {
    const std::string dir = ::testing::TempDir() + "velmarix_cli_k40";
    std::filesystem::create_directories(dir);
    std::string out;
    ASSERT_EQ(runTool("stream --k40-sim --serial-number 4712 --seconds 0.5 --out " + dir, &out), 0) << out;
    EXPECT_NE(out.find("serial 4712"), std::string::npos) << out;
    EXPECT_NE(out.find("0 frames missing"), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::exists(dir + "/velmarix-depth.png"));
    std::filesystem::remove_all(dir);
}

TEST_F(CliK40, FlashRefusesAWrongSizeAndWritesTheRightOne) {
    const std::string file = ::testing::TempDir() + "velmarix_cli_k40_fpn.bin";
    {
        std::FILE *f = std::fopen(file.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::string bytes(38401, '\x11');
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    std::string out;
    EXPECT_NE(runTool("flash update --target fpn --file " + file + " --k40-sim", &out), 0) << out;
    std::filesystem::resize_file(file, 38400);
    out.clear();
    EXPECT_EQ(runTool("flash update --target fpn --file " + file + " --k40-sim", &out), 0) << out;
    std::filesystem::remove(file);
}

} // namespace
