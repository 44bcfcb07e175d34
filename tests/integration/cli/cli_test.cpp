// The `velmarix` program on damaged recordings and misleading arguments: it
// never reports success for work it did not do. Runs the built program.
#include "../../unit/recording/recording_fixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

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

// Exit code of the program and its output (stdout and stderr together).
int runCapture(const std::string &arguments, const std::string &outputFile, std::string &output) {
    const std::string command =
        "timeout 30 " + kProgram + " " + arguments + " >" + outputFile + " 2>&1 </dev/null";
    const int status = std::system(command.c_str());
    const std::vector<uint8_t> bytes = readFile(outputFile);
    output.assign(bytes.begin(), bytes.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

size_t lineCount(const std::string &text) {
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

// How often the most frequent line occurs.
size_t mostRepeatedLine(const std::string &text) {
    std::map<std::string, size_t> counts;
    size_t most = 0, begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) end = text.size();
        most = std::max(most, ++counts[text.substr(begin, end - begin)]);
        begin = end + 1;
    }
    return most;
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
    EXPECT_EQ(run("info " + path), 1); // not healthy: 'velmarix repair' has work to do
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

TEST_F(Cli, UsageErrorsAreOneLineAndAHintWithExitCodeTwo) {
    const std::string path = dir.file("ok.moxstream");
    writeFile(path, moxFile(3));
    const std::string out = dir.file("out.txt");
    struct Case {
        std::string arguments;
        int exitCode;
    };
    const Case cases[] = {
        {"", 2},
        {"no-such-command", 2},
        {"record", 2},
        {"record " + dir.file("r.moxstream") + " --bogus", 2},
        {"record " + dir.file("r.moxstream") + " --frames=x --from " + path, 2},
        {"play " + path + " --speed=nan", 2},
        {"info", 2},
        {"repair", 2},
        {"help no-such-command", 2},
    };
    for (const Case &c : cases) {
        std::string output;
        EXPECT_EQ(runCapture(c.arguments, out, output), c.exitCode) << c.arguments;
        if (c.arguments.empty()) continue; // the bare program lists the commands
        EXPECT_LE(lineCount(output), 2u) << c.arguments << "\n" << output;
        EXPECT_NE(output.find("velmarix help"), std::string::npos) << c.arguments << "\n" << output;
    }
}

TEST_F(Cli, VersionHelpAndOptionEqualsValue) {
    const std::string path = dir.file("ok.moxstream");
    writeFile(path, moxFile(3));
    const std::string out = dir.file("out.txt");
    std::string output;
    EXPECT_EQ(runCapture("--version", out, output), 0);
    EXPECT_EQ(output.rfind("velmarix ", 0), 0u) << output;
    EXPECT_EQ(runCapture("help record", out, output), 0);
    EXPECT_NE(output.find("--force"), std::string::npos) << output;
    EXPECT_EQ(run("play " + path + " --speed=100"), 0);
}

TEST_F(Cli, RecordNeverDestroysAnExistingFile) {
    const std::string source = dir.file("source.moxstream");
    const std::vector<uint8_t> sourceBytes = moxFile(6);
    writeFile(source, sourceBytes);
    const std::string existing = dir.file("existing.moxstream");
    const std::vector<uint8_t> existingBytes = moxFile(2);
    writeFile(existing, existingBytes);
    const std::string out = dir.file("out.txt");
    std::string output;

    // Its own source: refused, with or without --force, and left whole.
    for (const char *force : {"", " --force"}) {
        EXPECT_EQ(runCapture("record " + source + " --from " + source + " --speed 100" + force, out, output), 1)
            << force;
        EXPECT_NE(output.find(source), std::string::npos) << output;
        EXPECT_EQ(readFile(source), sourceBytes) << force;
    }
    // The same file under another name.
    EXPECT_EQ(run("record " + dir.file(".") + "/source.moxstream --from " + source + " --speed 100"), 1);
    EXPECT_EQ(readFile(source), sourceBytes);

    // An existing output needs --force.
    EXPECT_EQ(runCapture("record " + existing + " --from " + source + " --speed 100", out, output), 1);
    EXPECT_NE(output.find("--force"), std::string::npos) << output;
    EXPECT_EQ(readFile(existing), existingBytes);

    // A folder that does not exist: the error names the path and the reason.
    const std::string missing = dir.file("no-such-folder") + "/r.moxstream";
    EXPECT_EQ(runCapture("record " + missing + " --from " + source + " --speed 100", out, output), 1);
    EXPECT_NE(output.find(missing), std::string::npos) << output;
    EXPECT_NE(output.find("No such file or directory"), std::string::npos) << output;

    // --force replaces it with a complete recording and leaves no temporary file.
    EXPECT_EQ(runCapture("record " + existing + " --from " + source + " --speed 100 --force", out, output), 0)
        << output;
    EXPECT_NE(readFile(existing), existingBytes);
    EXPECT_EQ(run("info " + existing), 0);
    for (const auto &entry : std::filesystem::directory_iterator(dir.file(".")))
        EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << entry.path();
    // Output is not a terminal: no carriage returns.
    EXPECT_EQ(output.find('\r'), std::string::npos);
}

TEST_F(Cli, RepairLeavesAnIntactFileAlone) {
    const std::string path = dir.file("ok.moxstream");
    const std::vector<uint8_t> bytes = moxFile(3, "000000000003");
    writeFile(path, bytes);
    const std::string out = dir.file("out.txt");
    std::string output;
    ASSERT_EQ(run("info " + path), 0);
    EXPECT_EQ(runCapture("repair " + path, out, output), 0);
    EXPECT_NE(output.find("nothing to repair"), std::string::npos) << output;
    EXPECT_EQ(readFile(path), bytes);
}

TEST_F(Cli, AFailingCameraIsReportedWithoutRepeatedLines) {
    // Nothing answers on port 9 of the loopback address.
    const std::string out = dir.file("out.txt");
    std::string output;
    const int code = runCapture("record " + dir.file("r.moxstream") +
                                    " --control-tcp 127.0.0.1:9 --data 127.0.0.1:0 --seconds 1",
                                out, output);
    EXPECT_EQ(code, 1) << output;
    EXPECT_LE(mostRepeatedLine(output), 2u) << output;
    EXPECT_NE(output.find("127.0.0.1:9"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(dir.file("r.moxstream")));
}
