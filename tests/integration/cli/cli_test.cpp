// The `velmarix` program on damaged recordings and misleading arguments: it
// never reports success for work it did not do. Runs the built program.
#include "recording_fixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

using namespace orv_test;

namespace {

const std::string kProgram = std::string(VELMARIX_BINARY_DIR) + "/tools/velmarix";

// Exit code of the program with the arguments (output discarded), or -1.
int run(const std::string &arguments) {
    // Bounded: a program that never ends fails the test instead of hanging it.
    const std::string command = "timeout 30 " + kProgram + " " + arguments + " >/dev/null 2>&1 </dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!std::filesystem::exists(kProgram)) GTEST_SKIP() << "the velmarix program is not built";
    }
    TempDir dir;
};

} // namespace

TEST_F(Cli, PlayRefusesSpeedsThatAreNotNumbers) {
    const std::string path = dir.file("ok.moxstream");
    writeFile(path, moxFile(3));
    for (const char *speed : {"nan", "inf", "-inf", "0"})
        EXPECT_EQ(run("play " + path + " --speed " + speed), 2) << speed;
    EXPECT_EQ(run("play " + path + " --speed 100"), 0);
}

TEST_F(Cli, PlayAndInfoFailOnAnUndecodableRecord) {
    const std::string header = moxHeader();
    std::vector<uint8_t> bytes = moxFile(4);
    for (size_t i = 4; i < 12; ++i) bytes[header.size() + i] ^= 0xff; // the first record's block
    const std::string path = dir.file("flipped.moxstream");
    writeFile(path, bytes);
    EXPECT_EQ(run("play " + path + " --speed 100"), 1);
    EXPECT_EQ(run("info " + path), 3); // not healthy: 'velmarix repair' has work to do
    EXPECT_EQ(run("repair " + path), 0);
    EXPECT_EQ(run("info " + path), 0);
    EXPECT_EQ(run("play " + path + " --speed 100"), 0);
}

TEST_F(Cli, FlashUpdateOfTheLensModelChecksTheRecord) {
    // Nothing listens on the port: a file that passed the check would fail
    // later, at opening the camera, with the same exit code; the check must
    // come first, so the message names the file.
    for (size_t size : {size_t{100}, size_t{3} << 20}) {
        const std::string path = dir.file("model.bin");
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 2654435761u >> 13);
        writeFile(path, bytes);
        const std::string out = dir.file("out.txt");
        const std::string command = kProgram + " flash update --target geom-model --file " + path +
                                    " --udp 127.0.0.1:9 >" + out + " 2>&1 </dev/null";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1) << size;
        const std::vector<uint8_t> text = readFile(out);
        EXPECT_NE(std::string(text.begin(), text.end()).find("is not a geometric lens model record"),
                  std::string::npos)
            << size;
    }
}
