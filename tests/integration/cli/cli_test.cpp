// The `velmarix` program on damaged recordings and misleading arguments: it
// never reports success for work it did not do. Runs the built program.
#include "loopback.h"
#include "recording_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

using namespace orv_test;

namespace {

// Runs the built program through the shell and judges it by its exit code, its captured text and
// the files it leaves behind. Tests write recordings into the fixture's temporary folder, run one
// or more commands on them, then compare texts or bytes. They expect 0 for work that was done, 1
// for work that failed and 2 for a misused command line. Tests that need a camera on the network
// start the simulator as a separate process and must have its control port before they run the
// program. Each redirection truncates its output file, so a captured text belongs to the latest
// command that used that file.
const std::string kProgram = std::string(VELMARIX_BINARY_DIR) + "/tools/velmarix";

// Exit code of the program with the arguments (output discarded), or -1.
int run(const std::string &arguments) {
    // Bounded: a program that never ends fails the test instead of hanging it.
    const std::string command = "timeout 30 " + kProgram + " " + arguments + " >/dev/null 2>&1 </dev/null";
    // The result is a wait status, not an exit code: on Linux, exit code 2 arrives as 512, so it
    // has to be unpacked. A run cut off by `timeout` gives 124, which matches none of the codes
    // the tests ask for.
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Exit code of the program and its output (stdout and stderr together).
int runCapture(const std::string &arguments, const std::string &outputFile, std::string &output) {
    // The arguments reach the shell as they are, so a caller must quote what the shell would
    // interpret. Order matters in the redirections: stderr is duplicated after stdout points to
    // the file, otherwise it would go to the test's own stdout. Input from /dev/null keeps the
    // program from waiting for a terminal.
    const std::string command =
        "timeout 30 " + kProgram + " " + arguments + " >" + outputFile + " 2>&1 </dev/null";
    const int status = std::system(command.c_str());
    // Read whatever the exit code was, because the text of a failed run is what many callers
    // examine. The old content of `output` is replaced, so one string can serve several runs.
    const std::vector<uint8_t> bytes = readFile(outputFile);
    output.assign(bytes.begin(), bytes.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Counts newline characters, so an unfinished last line is not counted: "a\nb" gives 1 and an
// empty text gives 0.
size_t lineCount(const std::string &text) {
    size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines;
}

// How often the most frequent line occurs.
size_t mostRepeatedLine(const std::string &text) {
    // A line is counted from 0 when first seen, so "a\nb\na\n" gives 2 and an empty text gives 0.
    // Blank lines count as lines of their own.
    std::map<std::string, size_t> counts;
    size_t most = 0, begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        // Needed for a last line without a newline: `npos + 1` wraps to 0, and the loop would
        // start again at the beginning and never end.
        if (end == std::string::npos) end = text.size();
        most = std::max(most, ++counts[text.substr(begin, end - begin)]);
        begin = end + 1;
    }
    return most;
}

// GoogleTest builds a new fixture object for every test, so each test has its own `dir` and can
// reuse simple names such as ok.moxstream.
class Cli : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running. Only the main program is looked
        // for here; a simulator that cannot start shows up later, as a control port of 0.
        if (!std::filesystem::exists(kProgram)) GTEST_SKIP() << "the velmarix program is not built";
    }
    TempDir dir;
};

} // namespace

// The refused words are ones that standard number parsing accepts, and 0 is an ordinary number, so
// a successful conversion alone is not enough to accept a speed. The accepted 100 at the end shows
// that the value is refused, not the option or the file.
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
    // XOR with 0xff changes every one of bytes 4 to 11 after the header, whatever they held, while
    // the file header, the record's first four bytes and the file's length stay as they were. The
    // damage is therefore inside a record and not at the file's edges.
    for (size_t i = 4; i < 12; ++i) bytes[header.size() + i] ^= 0xff; // the first record's block
    const std::string path = dir.file("flipped.moxstream");
    writeFile(path, bytes);
    EXPECT_EQ(run("play " + path + " --speed 100"), 1);
    EXPECT_EQ(run("info " + path), 1); // not healthy: 'velmarix repair' has work to do
    // The repair works on the file in place, as the later commands use the same path. Both failing
    // checks have to run before it, since afterwards the damage is gone.
    EXPECT_EQ(run("repair " + path), 0);
    EXPECT_EQ(run("info " + path), 0);
    EXPECT_EQ(run("play " + path + " --speed 100"), 0);
}

TEST_F(Cli, FlashUpdateOfTheLensModelChecksTheRecord) {
    // Nothing listens on the port: a file that passed the check would fail
    // later, at opening the camera, with the same exit code; the check must
    // come first, so the message names the file.
    for (size_t size : {size_t{100}, size_t{3} << 20}) {
        // The sizes are 100 bytes and 3 << 20 = 3145728 bytes, so the same message is wanted for a
        // very small and a large file. The second round overwrites the first round's file.
        const std::string path = dir.file("model.bin");
        std::vector<uint8_t> bytes(size);
        // A fixed pattern gives the same file on every run. The product is formed before the
        // shift: i = 0 gives 0, and i = 1 gives 2654435761 >> 13 = 324027, whose low byte is 187.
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
    // The recording at `path` is valid, so the cases that name it can be refused only for their
    // options. The `--name=value` form has to reach the same value checks as the form with a
    // space.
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
        // Two newlines allow for the error line and the hint. A full help text printed on a usage
        // error would exceed this and bury the reason.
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
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: a warning printed before the version would fail it.
    EXPECT_EQ(output.rfind("velmarix ", 0), 0u) << output;
    EXPECT_EQ(runCapture("help record", out, output), 0);
    EXPECT_NE(output.find("--force"), std::string::npos) << output;
    EXPECT_EQ(run("play " + path + " --speed=100"), 0);
}

TEST_F(Cli, RecordNeverDestroysAnExistingFile) {
    const std::string source = dir.file("source.moxstream");
    // The two recordings differ in length, 6 and 2 frames, so a replaced or damaged file cannot
    // pass for the one that was there before. The bytes are kept in memory for comparing after
    // each attempt.
    const std::vector<uint8_t> sourceBytes = moxFile(6);
    writeFile(source, sourceBytes);
    const std::string existing = dir.file("existing.moxstream");
    const std::vector<uint8_t> existingBytes = moxFile(2);
    writeFile(existing, existingBytes);
    const std::string out = dir.file("out.txt");
    std::string output;

    // Its own source: refused, with or without --force, and left whole.
    for (const char *force : {"", " --force"}) {
        // Reading and writing one file at once would truncate the source before it is read. That
        // is why --force, which permits replacing an output, must not lift this refusal.
        EXPECT_EQ(runCapture("record " + source + " --from " + source + " --speed 100" + force, out, output), 1)
            << force;
        EXPECT_NE(output.find(source), std::string::npos) << output;
        EXPECT_EQ(readFile(source), sourceBytes) << force;
    }
    // The same file under another name.
    EXPECT_EQ(run("record " + dir.file(".") + "/source.moxstream --from " + source + " --speed 100"), 1);
    // The output path above has an extra dot component, so as text it differs from `source`
    // although both lead to the same file. Comparing the two strings would miss it; the files
    // themselves have to be compared.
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
    // Changed bytes show that the file was replaced, and the `info` run shows that the new one is
    // healthy. `run` discards its output, so `output` still holds the recorder's text for the
    // carriage return check at the end.
    EXPECT_NE(readFile(existing), existingBytes);
    EXPECT_EQ(run("info " + existing), 0);
    // The whole folder is scanned because the rest of a temporary file's name is not known here,
    // only that it contains `.partial-`.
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
    // Establishes that the recording is healthy to begin with; otherwise an unchanged file after
    // the repair would prove nothing.
    ASSERT_EQ(run("info " + path), 0);
    EXPECT_EQ(runCapture("repair " + path, out, output), 0);
    EXPECT_NE(output.find("nothing to repair"), std::string::npos) << output;
    EXPECT_EQ(readFile(path), bytes);
}

TEST_F(Cli, AFailingCameraIsReportedWithoutRepeatedLines) {
    // Nothing answers on port 9 of the loopback address.
    const std::string out = dir.file("out.txt");
    std::string output;
    // Data port 0 lets the system choose a free port, so the control connection is the part that
    // fails. The run is limited to one second of recording and, like every captured run, to 30
    // seconds overall.
    const int code = runCapture("record " + dir.file("r.moxstream") +
                                    " --control-tcp 127.0.0.1:9 --data 127.0.0.1:0 --seconds 1",
                                out, output);
    EXPECT_EQ(code, 1) << output;
    // Repeated connection attempts must not print the same line over and over; up to two equal
    // lines are tolerated. The address must still appear, so silence does not pass either.
    EXPECT_LE(mostRepeatedLine(output), 2u) << output;
    EXPECT_NE(output.find("127.0.0.1:9"), std::string::npos) << output;
    EXPECT_FALSE(std::filesystem::exists(dir.file("r.moxstream")));
}

namespace {

// Whether each line of `text` is one JSON object (checked by Python's parser).
bool eachLineIsJson(const std::string &text, const std::string &scratch) {
    writeFile(scratch, std::vector<uint8_t>(text.begin(), text.end()));
    // The script sits in single quotes for the shell, so it may use double quotes but no single
    // ones. `assert lines` is needed because `all` is true for an empty list, and empty output
    // would pass. A bare number is valid JSON but fails the dict test. Any exception ends Python
    // with a nonzero code.
    const std::string command = "python3 -c 'import json,sys\n"
                                "lines=[l for l in open(sys.argv[1]) if l.strip()]\n"
                                "assert lines\n"
                                "assert all(isinstance(json.loads(l), dict) for l in lines)' " +
                                scratch + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    // If python3 is not installed the shell returns 127, so the answer is false and the calling
    // test fails instead of passing unchecked.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

using looptest::freeUdpPort;

// A simulated camera in a process of its own (UDP control on loopback),
// stopped when the fixture ends.
class SimulatedCamera {
  public:
    // Control port 0 makes the system pick a port, which is then read back from the simulator's
    // output. The data port is chosen by the caller, because the program under test must be told
    // the same one. After any failure `port()` stays 0, which callers must check before using it.
    SimulatedCamera(const TempDir &dir, uint16_t dataPort) {
        const std::string sim = std::string(VELMARIX_BINARY_DIR) + "/tools/velmarix-sim";
        const std::string out = dir.file("sim.txt"), pidFile = dir.file("sim.pid");
        // The trailing `&` lets the shell return at once, and `$!` is the process id of the
        // background `timeout`, which passes SIGTERM on to the simulator. The 60 seconds bound the
        // simulator's life even if the destructor never runs.
        const std::string command = "timeout 60 " + sim + " --control-udp 127.0.0.1:0 --data 127.0.0.1:" +
                                    std::to_string(dataPort) + " >" + out + " 2>&1 </dev/null & echo $! >" + pidFile;
        if (std::system(command.c_str()) != 0) return;
        // The shell writes this file in the foreground, so it is complete when `system` returns.
        // If no number can be read, the extraction stores 0, which the destructor's test excludes.
        std::ifstream(pidFile) >> pid_;
        // Wait (bounded) for the line that names the control port.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
            // The file is reopened on each round and read from its start, since the simulator may
            // have written nothing yet.
            std::ifstream lines(out);
            std::string word, endpoint;
            while (lines >> word >> endpoint)
                if (word == "udp-control") port_ = static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
            if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~SimulatedCamera() {
        // The test on `pid_` is essential: `kill` with -1 signals every process the user may
        // signal, and with 0 the whole process group of the test. The simulator is the shell's
        // child, not this process's, so it cannot be waited for here.
        if (pid_ > 0) ::kill(pid_, SIGTERM);
    }
    uint16_t port() const { return port_; }

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

} // namespace

TEST_F(Cli, JsonOutputIsOneObjectPerLine) {
    const std::string path = dir.file("ok.moxstream");
    writeFile(path, moxFile(3));
    const std::string out = dir.file("out.txt"), scratch = dir.file("scratch.txt");
    std::string output;
    // The capture merges stderr into the text, so a stray message there would also break the check
    // that each line is JSON.
    EXPECT_EQ(runCapture("info " + path + " --json", out, output), 0);
    EXPECT_TRUE(eachLineIsJson(output, scratch)) << output;
    EXPECT_EQ(lineCount(output), 1u) << output;
    EXPECT_NE(output.find("\"channels\":[{\"name\":\"distance\""), std::string::npos) << output;

    // A file name that needs escaping.
    const std::string odd = dir.file("quote\"back\\slash.moxstream");
    writeFile(odd, moxFile(2));
    // The single quotes keep the double quote and the backslash of the name literal for the shell.
    // The program must then escape both, or the JSON string would end early or contain an invalid
    // escape.
    EXPECT_EQ(runCapture("info '" + odd + "' --json", out, output), 0);
    EXPECT_TRUE(eachLineIsJson(output, scratch)) << output;

    // Chosen before the simulator starts, because the simulator sends to this port and the later
    // `stream` command must listen on the same one.
    const uint16_t dataPort = freeUdpPort();
    SimulatedCamera camera(dir, dataPort);
    ASSERT_NE(camera.port(), 0) << "the simulated camera did not start";
    const std::string control = " --control-udp=127.0.0.1:" + std::to_string(camera.port());
    EXPECT_EQ(runCapture("camera info --json" + control, out, output), 0) << output;
    EXPECT_TRUE(eachLineIsJson(output, scratch)) << output;
    EXPECT_NE(output.find("\"serial\":"), std::string::npos) << output;

    const std::string stream = "stream --json --seconds 2 --out " + dir.file(".") + control +
                               " --data 127.0.0.1:" + std::to_string(dataPort);
    const std::string streamOut = dir.file("stream.txt");
    // Built by hand instead of with `runCapture`, which would mix stderr into the file. Here only
    // stdout has to be JSON, and progress or warnings on stderr are allowed.
    const std::string command = "timeout 30 " + kProgram + " " + stream + " >" + streamOut + " 2>/dev/null </dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::vector<uint8_t> bytes = readFile(streamOut);
    output.assign(bytes.begin(), bytes.end());
    EXPECT_TRUE(eachLineIsJson(output, scratch)) << output;
    EXPECT_NE(output.find("\"type\":\"summary\""), std::string::npos) << output;
}

TEST_F(Cli, StreamWarnsWhenTheCameraSendsElsewhere) {
    const uint16_t dataPort = freeUdpPort();
    SimulatedCamera camera(dir, dataPort);
    ASSERT_NE(camera.port(), 0) << "the simulated camera did not start";
    const std::string out = dir.file("out.txt");
    std::string output;
    // Taken after the camera has started with `dataPort`; the program listens on this second port,
    // so frames and receiver do not meet.
    const uint16_t otherPort = freeUdpPort();
    // The exit code is left unchecked, as no frames are expected to arrive and only the warning
    // matters. The warning must name the port the camera uses, not the one the program listens on,
    // so that the user can see the mismatch.
    runCapture("stream --seconds 0.5 --out " + dir.file(".") + " --control-udp 127.0.0.1:" +
                   std::to_string(camera.port()) + " --data 127.0.0.1:" + std::to_string(otherPort),
               out, output);
    EXPECT_NE(output.find("the camera sends its frames to 127.0.0.1:" + std::to_string(dataPort)), std::string::npos)
        << output;
}

TEST_F(Cli, ASecondSimulatorCannotTakeATakenControlPort) {
    // This object lives to the end of the test, so its process holds the control port while the
    // second simulator tries to bind it.
    SimulatedCamera first(dir, freeUdpPort());
    ASSERT_NE(first.port(), 0) << "the simulated camera did not start";
    const std::string out = dir.file("second.txt");
    // Refused at once; were it to start, `timeout` would end it after 5 s with 124.
    const std::string command = "timeout 5 " + std::string(VELMARIX_BINARY_DIR) +
                                "/tools/velmarix-sim --control-udp 127.0.0.1:" + std::to_string(first.port()) + " >" +
                                out + " 2>&1 </dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(WEXITSTATUS(status), 124) << "the second simulator started on a taken port";
    const std::vector<uint8_t> text = readFile(out);
    EXPECT_NE(std::string(text.begin(), text.end()).find("Address already in use"), std::string::npos);
}

TEST_F(Cli, StreamRateStaysRightAfterAFrameModeChange) {
    // While the camera changes its frame mode it holds frames back and then
    // sends them at once; measured on the host clock a 25 frames/s camera
    // would read about 50 frames/s in the first second.
    const uint16_t dataPort = freeUdpPort();
    SimulatedCamera camera(dir, dataPort);
    ASSERT_NE(camera.port(), 0) << "the simulated camera did not start";
    const std::string streamOut = dir.file("stream.txt");
    const std::string command = "timeout 30 " + kProgram + " stream --json --frame-mode 6 --seconds 2 --out " +
                                dir.file(".") + " --control-udp 127.0.0.1:" + std::to_string(camera.port()) +
                                " --data 127.0.0.1:" + std::to_string(dataPort) + " >" + streamOut +
                                " 2>/dev/null </dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    // Stops the test here, as the output of a failed run may have no summary for the script to
    // check.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // The summary's rate is the camera's 25 frames/s (on the host clock the held frames
    // make 2 s read about 37 frames/s). A loaded or instrumented machine may deliver
    // fewer frames but never more, so only the burst's upper side is checked.
    const std::string check = "python3 -c 'import json,sys\n"
                              "rates=[o[\"fps\"] for o in map(json.loads, open(sys.argv[1])) "
                              "if o.get(\"type\") == \"summary\"]\n"
                              "assert len(rates) == 1, rates\n"
                              "assert 0 < rates[0] <= 30, rates' " +
                              streamOut;
    // The limit of 30 lies between the true 25 and the 37 that host timing would give, so it
    // separates the two with room on both sides. Zero is refused, so a summary without frames does
    // not pass, and exactly one summary must be present.
    const int checked = std::system(check.c_str());
    EXPECT_TRUE(WIFEXITED(checked) && WEXITSTATUS(checked) == 0);
}

TEST_F(Cli, RecordThatCannotWriteEverythingKeepsTheExistingFile) {
    // A file size limit makes the recorder's writes fail part way (the
    // signal for exceeding it is ignored, so the write returns an error).
    const std::string existing = dir.file("existing.moxstream");
    const std::vector<uint8_t> existingBytes = moxFile(2);
    writeFile(existing, existingBytes);
    const std::string out = dir.file("out.txt");
    // An ignored signal stays ignored across `exec`, and the size limit is inherited too, so both
    // reach the recorder. With POSIX's blocks of 512 bytes, 400 blocks are 204800 bytes; the 20
    // frames must need more than that for the write to fail.
    const std::string command = "sh -c 'trap \"\" XFSZ; ulimit -f 400; exec timeout 30 " + kProgram + " record " +
                                existing + " --sim --frames 20 --force' >" + out + " 2>&1 </dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    const std::vector<uint8_t> text = readFile(out);
    EXPECT_EQ(WEXITSTATUS(status), 1) << std::string(text.begin(), text.end());
    // Although --force permits the replacement, the old recording must survive byte for byte. This
    // holds only if the new data replaces it after everything has been written.
    EXPECT_EQ(readFile(existing), existingBytes);
}

TEST_F(Cli, OutputThatCannotBeWrittenFailsOnceNamingThePath) {
    const std::string path = dir.file("ok.moxstream");
    writeFile(path, moxFile(5));
    const std::string out = dir.file("out.txt");
    const std::string blocker = dir.file("file");
    writeFile(blocker, moxFile(1)); // a file where a folder is wanted
    // A folder cannot be created below a regular file whoever runs the test, whereas a folder
    // without write permission would not stop root.
    const std::string bad = blocker + "/images";
    for (const std::string &arguments :
         {"play " + path + " --png " + bad,
          "stream --seconds 1 --out " + bad + " --control-udp 127.0.0.1:9 --data 127.0.0.1:0"}) {
        // In the `stream` case nothing answers on the control port either. The single line must
        // name the output path, so the folder problem has to be reported in place of the camera's
        // failure.
        std::string output;
        EXPECT_EQ(runCapture(arguments, out, output), 1) << arguments;
        EXPECT_NE(output.find(bad), std::string::npos) << output;
        EXPECT_EQ(lineCount(output), 1u) << output;
    }
}

TEST_F(Cli, RecordKeepsTheCamerasJpegWhenAsked) {
    const std::string decoded = dir.file("decoded.moxstream"), kept = dir.file("kept.moxstream");
    ASSERT_EQ(run("record " + decoded + " --sim --frame-mode 6 --frames 3"), 0);
    // Differs from the command before it only in --keep-jpeg, so a difference in the color format
    // comes from that option.
    ASSERT_EQ(run("record " + kept + " --sim --frame-mode 6 --frames 3 --keep-jpeg"), 0);
    const std::string out = dir.file("out.txt");
    std::string decodedInfo, keptInfo;
    ASSERT_EQ(runCapture("info --json " + decoded, out, decodedInfo), 0);
    ASSERT_EQ(runCapture("info --json " + kept, out, keptInfo), 0);
    // 0x50: JPEG; the decoded image is RGB.
    EXPECT_NE(keptInfo.find("\"name\":\"color\",\"width\":640,\"height\":480,\"format\":80"), std::string::npos)
        << keptInfo;
    // Searched without a channel name, so no channel of the decoded recording may have this
    // format; 0x50 is 80 in decimal.
    EXPECT_EQ(decodedInfo.find("\"format\":80"), std::string::npos) << decodedInfo;
    // Playback decodes the kept images for the PNG export.
    std::string output;
    // With --every 100 and only a few frames recorded, frame 0 is the one to be exported, hence
    // the file name checked next.
    EXPECT_EQ(runCapture("play " + kept + " --png " + dir.file("png") + " --every 100", out, output), 0) << output;
    EXPECT_TRUE(std::filesystem::exists(dir.file("png") + "/frame-000000-color.png")) << output;
}

TEST_F(Cli, OneSourceGroupAndJsonOnEveryCommand) {
    const std::string out = dir.file("out.txt");
    std::string output;
    // Every command that reads a camera names it the same way.
    for (const char *command : {"stream", "record", "view", "export", "publish", "camera"}) {
        // An assertion, because without the help text every option check below would fail and hide
        // the real cause.
        ASSERT_EQ(runCapture(std::string("help ") + command, out, output), 0) << command;
        for (const char *option : {"--control-udp", "--serial PATH", "--k40", "--k40-sim", "--sim"})
            EXPECT_NE(output.find(option), std::string::npos) << command << " lacks " << option << "\n" << output;
    }
    for (const char *command : {"stream", "record", "view", "export", "publish"}) {
        ASSERT_EQ(runCapture(std::string("help ") + command, out, output), 0) << command;
        EXPECT_NE(output.find("FILE"), std::string::npos) << command << "\n" << output;
    }
    for (const char *command : {"stream", "export", "publish", "camera"}) {
        ASSERT_EQ(runCapture(std::string("help ") + command, out, output), 0) << command;
        EXPECT_NE(output.find("--usb-bulk"), std::string::npos) << command << "\n" << output;
    }
    // Every command that prints results has --json; the others refuse it (exit 2).
    for (const char *command : {"stream", "record", "play", "info", "repair", "export", "camera", "discover", "demo"}) {
        ASSERT_EQ(runCapture(std::string("help ") + command, out, output), 0) << command;
        EXPECT_NE(output.find("--json"), std::string::npos) << command << "\n" << output;
    }
    // Nothing answers at this address, so code 2 instead of 1 also shows that the option is
    // refused before a connection is tried.
    EXPECT_EQ(run("flash read --target fpn --file x --control-udp 127.0.0.1:9 --json"), 2);
    EXPECT_EQ(run("view --sim --json"), 2);
    // Two sources, or none, are usage errors.
    EXPECT_EQ(run("stream --sim --k40"), 2);
    EXPECT_EQ(run("stream"), 2);
    EXPECT_EQ(run("export --control-udp 127.0.0.1:9"), 2); // frames need --data
    // A wrong camera action is a usage error before any camera is asked.
    EXPECT_EQ(runCapture("camera set bogus 1 --control-udp 127.0.0.1:9", out, output), 2) << output;
    EXPECT_NE(output.find("unknown setting bogus"), std::string::npos) << output;
    // 0x10000 is 65536, one more than the largest 16-bit value, so this tests the first number
    // beyond that range.
    EXPECT_EQ(run("camera read 0x10000 --control-udp 127.0.0.1:9"), 2);
}

// --mcap and its options belong to the one export command: listed in its help,
// refused without --mcap, and never mixed with the one-frame options.
TEST_F(Cli, ExportListsAndChecksItsMcapOptions) {
    const std::string out = dir.file("out.txt");
    std::string output;
    ASSERT_EQ(runCapture("export --help", out, output), 0);
    for (const char *option : {"--mcap FILE", "--compression", "--ns", "--depth-mm", "--frames", "--seconds", "--force",
                               "--frame-mode", "--png"})
        EXPECT_NE(output.find(option), std::string::npos) << "export lacks " << option << "\n" << output;
    const std::string mcap = dir.file("x.mcap");
    // The plain literals are wrapped in std::string because a braced list in a range-for needs one
    // element type, and the concatenated entries are already strings. The first two cases use
    // --mcap options without --mcap; the other three combine it with an option or value it does
    // not take.
    for (const std::string &args : {std::string("export --sim --frames 2"), std::string("export --sim --compression lz4"),
                                    "export --sim --mcap " + mcap + " --png", "export --sim --mcap " + mcap + " --json",
                                    "export --sim --mcap " + mcap + " --compression brotli"})
        EXPECT_EQ(run(args), 2) << args;
    // The refusals must come before the output is opened; otherwise a misused command would leave
    // an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(mcap));
}

TEST_F(Cli, ForceReplacesOnlyARegularFile) {
    const std::string source = dir.file("source.moxstream");
    writeFile(source, moxFile(4));
    const std::string fifo = dir.file("pipe.moxstream");
    // Opening a pipe for writing blocks until a reader appears, and there is none. The recorder
    // must therefore examine the path before opening it, or `timeout` would end the run with 124
    // instead of the expected 1.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = dir.file("link.moxstream");
    const std::string target = dir.file("target.txt");
    writeFile(target, std::vector<uint8_t>{'k', 'e', 'e', 'p'});
    // The link leads to a regular file, so a check that follows links would accept it. The link
    // itself has to be examined.
    std::filesystem::create_symlink(target, link);
    const std::string out = dir.file("out.txt");
    std::string output;
    for (const std::string &path : {fifo, link}) {
        EXPECT_EQ(runCapture("record " + path + " " + source + " --speed 100 --force", out, output), 1) << path;
        EXPECT_NE(output.find("not a regular file"), std::string::npos) << output;
    }
    std::error_code error;
    // `symlink_status` looks at the path itself and does not follow a link. With the error code
    // argument it does not throw, and a path that had been removed or replaced by a recording
    // would fail these expectations.
    EXPECT_TRUE(std::filesystem::is_fifo(std::filesystem::symlink_status(fifo, error)));
    EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(link, error)));
    EXPECT_EQ(readFile(target), (std::vector<uint8_t>{'k', 'e', 'e', 'p'}));
}

TEST_F(Cli, RecordEndsCleanlyOnEveryStopSignal) {
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string path = dir.file("signal-" + std::to_string(signalNumber) + ".moxstream");
        // Files of their own per signal: the last run's output must not pass for this one's.
        const std::string tag = std::to_string(signalNumber);
        const std::string out = dir.file("record-" + tag + ".txt"), pidFile = dir.file("record-" + tag + ".pid");
        // A program run from a shell in the background ignores SIGINT unless told otherwise.
        const std::string command = "(trap - INT; exec timeout 60 " + kProgram + " record " + path +
                                    " --sim --seconds 50 >" + out + " 2>&1 </dev/null) & echo $! >" + pidFile;
        // `exec` replaces the subshell with `timeout`, so the recorded process id is that of
        // `timeout` itself. Without it the signal could stop at the shell and never reach the
        // recorder.
        ASSERT_EQ(std::system(command.c_str()), 0);
        pid_t pid = -1;
        std::ifstream(pidFile) >> pid;
        ASSERT_GT(pid, 0);
        // Recording has run for a second once the second progress line is out.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool recording = false;
        // The signal must not be sent before recording is under way, or the test would exercise
        // the start of the program instead. Polling the output avoids a fixed delay, and the
        // deadline keeps a recorder that prints nothing from blocking the test.
        while (!recording && std::chrono::steady_clock::now() < deadline) {
            const std::vector<uint8_t> bytes = readFile(out);
            const std::string text(bytes.begin(), bytes.end());
            recording = lineCount(text) >= 2;
            if (!recording) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(recording) << signalNumber;
        // `timeout` passes the signal on to the program.
        ASSERT_EQ(::kill(pid, signalNumber), 0);
        const auto ended = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Signal 0 delivers nothing and only asks whether the process exists. A process that has
        // ended but has not been collected by its parent still counts as existing, so this wait is
        // bounded too.
        while (::kill(pid, 0) == 0 && std::chrono::steady_clock::now() < ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Read again after the wait, because the closing line is written only while the program
        // ends and the polled copies are too old to have it.
        const std::vector<uint8_t> bytes = readFile(out);
        const std::string text(bytes.begin(), bytes.end());
        EXPECT_NE(text.find("recorded "), std::string::npos) << signalNumber << "\n" << text;
        EXPECT_EQ(run("info " + path), 0) << signalNumber;
        for (const auto &entry : std::filesystem::directory_iterator(dir.file(".")))
            EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << entry.path();
    }
}

TEST_F(Cli, MessagesNameTheFileAndNeverAnInternalFunction) {
    const std::string out = dir.file("out.txt");
    std::string output;
    const std::string garbage = dir.file("garbage.moxstream");
    writeFile(garbage, std::vector<uint8_t>(300, 'x'));
    const std::string five = dir.file("five.moxstream");
    writeFile(five, moxFile(5));
    const std::string empty = dir.file("empty.moxstream");
    // A recording without frames is still a valid file, so it must be told apart from the garbage
    // file: the first has nothing to play, the second is not a recording at all.
    writeFile(empty, moxFile(0));
    struct Case {
        std::string arguments;
        int exitCode;
        std::string wanted;
    };
    const Case cases[] = {
        {"play " + garbage, 1, garbage + " is not a moxstream file"},
        {"play " + five + " --start 99999", 1, "there is no frame 99999"},
        {"play " + empty, 1, "nothing to play"},
        {"play " + dir.file("missing.moxstream"), 1, "No such file or directory"},
        {"stream " + garbage, 1, garbage + " is not a moxstream file"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(runCapture(c.arguments, out, output), c.exitCode) << c.arguments << "\n" << output;
        EXPECT_NE(output.find(c.wanted), std::string::npos) << c.arguments << "\n" << output;
        // A message that merely passed on an error from a lower layer would contain one of these
        // names, so their absence is checked along with the wanted text.
        for (const char *internal : {"ORVopen", "ORVf", "getFrameFromFile", "OutOfMemory"})
            EXPECT_EQ(output.find(internal), std::string::npos) << c.arguments << "\n" << output;
    }
    // Connection events are for --verbose 2 and above.
    EXPECT_EQ(runCapture("record " + dir.file("r.moxstream") + " --sim --frames 3", out, output), 0) << output;
    EXPECT_EQ(output.find("Connection open"), std::string::npos) << output;
}

TEST_F(Cli, RecordStopsNearTheFramesAskedFor) {
    const std::string path = dir.file("five.moxstream"), out = dir.file("out.txt");
    std::string output;
    ASSERT_EQ(runCapture("record " + path + " --sim --frames 5 --json", out, output), 0) << output;
    const size_t at = output.find("\"type\":\"recorded\",\"frames\":");
    ASSERT_NE(at, std::string::npos) << output;
    // 27 is the length of the searched text, so parsing starts at the first digit and stops at the
    // first character that is not one: `"frames":6,` gives 6.
    const long frames = std::strtol(output.c_str() + at + 27, nullptr, 10);
    EXPECT_GE(frames, 5) << output;
    // The count may pass the requested 5 by up to three frames, so 6 is accepted and 9 is not.
    // Fewer than asked for is a failure.
    EXPECT_LE(frames, 8) << output;
}

TEST_F(Cli, ASecondReceiverOnTheDataPortIsToldOnce) {
    const uint16_t dataPort = freeUdpPort();
    SimulatedCamera camera(dir, dataPort);
    ASSERT_NE(camera.port(), 0) << "the simulated camera did not start";
    // Another receiver already holds the port (with address reuse, as a second
    // velmarix would).
    const int other = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(other, 0);
    const int on = 1;
    // Has to be set before `bind`. On Linux two UDP sockets can share an address and port only if
    // both set it, so without it here the program could not bind the port at all and the case
    // would not arise.
    ASSERT_EQ(::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(dataPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(other, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    const std::string out = dir.file("out.txt");
    std::string output;
    // The exit code is ignored because the frames may be delivered to the other socket, leaving
    // the program without any.
    runCapture("stream --seconds 0.5 --out " + dir.file(".") + " --control-udp 127.0.0.1:" +
                   std::to_string(camera.port()) + " --data 127.0.0.1:" + std::to_string(dataPort),
               out, output);
    ::close(other);
    const std::string warning = "port " + std::to_string(dataPort) + " is already bound by another socket";
    const size_t first = output.find(warning);
    EXPECT_NE(first, std::string::npos) << output;
    // The second search starts one character after the first match, so it finds only a repetition.
    // If the warning is missing, `npos + 1` wraps to 0, nothing is found again, and only the
    // expectation above fails.
    EXPECT_EQ(output.find(warning, first + 1), std::string::npos) << output;
}
