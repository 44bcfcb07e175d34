// Discovery on loopback: searches broadcast to 127.255.255.255 only, and are
// answered by simulated cameras or by a hand-driven answering socket that
// sends crafted answers.
#include "answer_builder.h"

#include "ethcam/ethcam.h"
#include "support/socket.h"

#include <velmarix/velmarix.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace disctest;
using velmarix::sim::EthCamera;
using velmarix::sim::EthCameraOptions;

namespace {

// These tests start a search, let a camera or a hand-driven socket answer it, and check what the
// library reports. The two callbacks copy their arguments into the current Recorder through a
// global pointer and signal its condition variable, while the test thread waits on predicates over
// those records. The fixture sets that pointer before a search can start and clears it only after
// the search has stopped, since the callbacks use it unchecked. Tests with crafted answers must
// first receive the request, because the answer's destination and contents depend on it.
constexpr auto kWait = std::chrono::seconds(10);
// Static storage keeps the address handed to the configuration valid for as long as a search runs.
// FakeDevice binds to the same four bytes, which are already in network order.
uint8_t kLoopbackBroadcast[4] = {127, 255, 255, 255};

// An owned copy of one device record, so that nothing points into the callback's argument after
// the callback has returned.
struct Found {
    void *inst;
    int32_t deviceType;
    uint32_t serial;
    std::string pon; // "(null)" when the record has none
    Bytes ip;
    uint16_t udpControlPort, tcpControlPort;
    uint32_t fwMajor, fwMinor, fwPatch;
};

// What the callbacks saw. They run on the discovery thread; the test reads
// under the same lock.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Found> found;
    std::vector<std::pair<ORV_Status, std::string>> events;
    // Called from inside deviceFound once, if set.
    std::function<void()> onFirstFound;

    // The predicate runs with the mutex held, so it may read the vectors and call sawEvent, but
    // calling failures() from it would deadlock. The result is false if the condition does not
    // hold within kWait.
    template <typename Pred> bool waitFor(Pred pred) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kWait, [&] { return pred(); });
    }
    // Takes no lock itself: the caller must hold the mutex or be inside a waitFor predicate. The
    // whole text has to match, column padding included.
    bool sawEvent(const std::string &text) {
        for (auto &e : events)
            if (e.second == text) return true;
        return false;
    }
    // Locks on its own and returns a copy, so it must be called without the mutex held. Negative
    // statuses are the errors; information events are left out.
    std::vector<std::pair<ORV_Status, std::string>> failures() {
        std::lock_guard lock(mutex);
        std::vector<std::pair<ORV_Status, std::string>> out;
        for (auto &e : events)
            if (e.first < 0) out.push_back(e);
        return out;
    }
};
// The callbacks are plain functions and cannot capture the fixture, so they reach the running
// test's recorder through this pointer.
Recorder *gRecorder = nullptr;

void onFound(void *inst, ORV_DeviceInfo *info) {
    Found f{inst,
            info->deviceType,
            info->serialNumber,
            info->productOrderNumber ? info->productOrderNumber : "(null)",
            Bytes(info->deviceIpAddr, info->deviceIpAddr + info->deviceIpAddrLen),
            info->udpControlPort,
            info->tcpControlPort,
            info->firmwareVersionMajor,
            info->firmwareVersionMinor,
            info->firmwareVersionPatch};
    // The hook is taken out under the lock but run after its release. It may call
    // ORVstopDiscovery, whose event comes back through onEvent, and that needs the same mutex.
    std::function<void()> hook;
    {
        std::lock_guard lock(gRecorder->mutex);
        gRecorder->found.push_back(std::move(f));
        // The exchange leaves an empty function behind, which is what limits the hook to the first
        // device.
        hook = std::exchange(gRecorder->onFirstFound, nullptr);
    }
    gRecorder->changed.notify_all();
    if (hook) hook();
}

void onEvent(ORV_Status status, const char *text) {
    {
        std::lock_guard lock(gRecorder->mutex);
        gRecorder->events.emplace_back(status, text);
    }
    gRecorder->changed.notify_all();
}

class Discovery : public ::testing::Test {
protected:
    void SetUp() override { gRecorder = &rec; }
    // The stop has to come before the pointer is cleared, because a callback still running would
    // otherwise dereference null. Tests that stop the search themselves leave handle null and skip
    // this branch.
    void TearDown() override {
        if (handle) {
            EXPECT_EQ(ORVstopDiscovery(&handle), ORV_StatusOk);
        }
        gRecorder = nullptr;
    }
    // A loopback search to `port`.
    ORV_Status start(uint16_t port, int32_t deviceType = ORV_DeviceTypeAny, uint8_t *callbackIp = nullptr,
                     uint16_t callbackPort = 0) {
        // Starting from the defaults each time lets a test search twice without carrying over
        // settings from the first search.
        ORVinitDiscoveryConfig(&config);
        config.deviceType = deviceType;
        config.broadcastIpAddr = kLoopbackBroadcast;
        config.broadcastIpAddrLen = 4;
        config.broadcastPort = port;
        config.callbackIpAddr = callbackIp;
        config.callbackIpAddrLen = callbackIp ? 4 : 0;
        config.callbackPort = callbackPort;
        return ORVstartDiscovery(&config, onFound, onEvent, &handle);
    }
    Recorder rec;
    ORV_DiscoveryConfig config{};
    ORV_DiscoveryHandle *handle = nullptr;
};

// A socket that receives the broadcast request and answers by hand.
class FakeDevice {
public:
    FakeDevice() {
        socket_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        const int one = 1;
        ::setsockopt(socket_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // Bound to the broadcast address itself, the socket receives what is sent to
        // 127.255.255.255. The port is still zero, so the system picks one and getsockname reads
        // it back.
        std::memcpy(&a.sin_addr.s_addr, kLoopbackBroadcast, 4);
        EXPECT_EQ(::bind(socket_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        socklen_t n = sizeof a;
        ::getsockname(socket_.get(), reinterpret_cast<sockaddr *>(&a), &n);
        port_ = ntohs(a.sin_port);
    }
    uint16_t port() const { return port_; }
    // The next request, and where it came from.
    std::optional<Bytes> receive() {
        pollfd p{socket_.get(), POLLIN, 0};
        // The poll limits the wait to 10000 ms, so a request that never comes gives an empty
        // result instead of a hang.
        if (::poll(&p, 1, int(std::chrono::milliseconds(kWait).count())) != 1) return std::nullopt;
        Bytes b(2048);
        socklen_t n = sizeof from_;
        const ssize_t got = ::recvfrom(socket_.get(), b.data(), b.size(), 0, reinterpret_cast<sockaddr *>(&from_), &n);
        if (got < 0) return std::nullopt;
        b.resize(size_t(got));
        return b;
    }
    // Answers the last sender on the callback port its request named.
    void answer(const Bytes &request, const Bytes &datagram) {
        sockaddr_in to = from_;
        // Only the port changes; the address stays that of the request's sender. Bytes 21 and 22
        // hold the port, so receive() must have succeeded before and the request must be at least
        // 23 bytes long.
        to.sin_port = htons(get16(&request[21]));
        ASSERT_EQ(::sendto(socket_.get(), datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr *>(&to),
                           sizeof to),
                  ssize_t(datagram.size()));
    }

private:
    orv::Socket socket_;
    uint16_t port_ = 0;
    sockaddr_in from_{};
};

EthCameraOptions camera(uint16_t discoveryPort, uint16_t deviceType, uint32_t serial) {
    EthCameraOptions o;
    o.discovery = velmarix::sim::Endpoint{"127.255.255.255", discoveryPort};
    o.frameRate = 0;
    o.deviceType = deviceType;
    o.serialNumber = serial;
    return o;
}

TEST_F(Discovery, FindsOneAndSeveralSimulatedCameras) {
    EthCamera first(camera(0, 0x9BA6, 1001));
    ASSERT_TRUE(first.start());
    // The camera was created with port 0, so its real discovery port is read only after start().
    ASSERT_EQ(start(first.discoveryPort()), ORV_StatusOk);
    ASSERT_NE(handle, nullptr);
    ASSERT_TRUE(rec.waitFor([&] { return rec.found.size() == 1; }));
    {
        std::lock_guard lock(rec.mutex);
        const Found &f = rec.found[0];
        EXPECT_EQ(f.deviceType, 0x9BA6);
        EXPECT_EQ(f.serial, 1001u);
        EXPECT_EQ(f.pon, "731-4050 / 731-4051");
        EXPECT_EQ(f.ip, (Bytes{127, 0, 0, 1}));
        EXPECT_EQ(f.udpControlPort, first.udpControlPort());
        EXPECT_EQ(f.tcpControlPort, first.tcpControlPort());
        EXPECT_EQ((std::vector<uint32_t>{f.fwMajor, f.fwMinor, f.fwPatch}), (std::vector<uint32_t>{2, 5, 0}));
        EXPECT_TRUE(rec.sawEvent("Discovery: started"));
        EXPECT_TRUE(rec.sawEvent("broadcastIpAddr       127.255.255.255"));
        EXPECT_TRUE(rec.sawEvent("broadcastPort         " + std::to_string(first.discoveryPort())));
        EXPECT_TRUE(rec.sawEvent("deviceType            0x0"));
        // The system chose the callback port; the event names it.
        bool namedPort = false;
        // The rfind call with position 0 is a prefix test. An event that ends in a bare 0 does not
        // count, because it would show the requested port and not the one in use.
        for (auto &e : rec.events)
            namedPort |= e.second.rfind("callbackPort          ", 0) == 0 && e.second != "callbackPort          0";
        EXPECT_TRUE(namedPort);
    }
    ASSERT_EQ(ORVstopDiscovery(&handle), ORV_StatusOk);
    EXPECT_EQ(handle, nullptr);

    // Three cameras on one port: one search finds each of them.
    EthCamera second(camera(first.discoveryPort(), 0x5032, 1002));
    EthCamera third(camera(first.discoveryPort(), 0x1234, 1003));
    ASSERT_TRUE(second.start());
    ASSERT_TRUE(third.start());
    {
        // The first search's record must go, or the wait for three records would end after only
        // two new ones.
        std::lock_guard lock(rec.mutex);
        rec.found.clear();
    }
    ASSERT_EQ(start(first.discoveryPort()), ORV_StatusOk);
    ASSERT_TRUE(rec.waitFor([&] { return rec.found.size() == 3; }));
    // The cameras may answer in any order, so the records are looked up by serial number.
    std::map<uint32_t, Found> bySerial;
    {
        std::lock_guard lock(rec.mutex);
        for (auto &f : rec.found) bySerial.emplace(f.serial, f);
    }
    // emplace ignores a key it already has, so three entries prove three different cameras and not
    // one that answered repeatedly.
    ASSERT_EQ(bySerial.size(), 3u);
    EXPECT_EQ(bySerial.at(1002).deviceType, 0x5032);
    EXPECT_EQ(bySerial.at(1002).pon, "731-4067");
    EXPECT_EQ(bySerial.at(1003).pon, "(null)"); // not in the device table
    EXPECT_EQ(bySerial.at(1003).udpControlPort, third.udpControlPort());
    EXPECT_TRUE(rec.failures().empty());
}

TEST_F(Discovery, RequestAndCraftedAnswers) {
    FakeDevice device;
    uint8_t callbackIp[4] = {127, 0, 0, 1};
    ASSERT_EQ(start(device.port(), ORV_DeviceTypeGenericEth, callbackIp), ORV_StatusOk);
    auto request = device.receive();
    ASSERT_TRUE(request);
    const Bytes &r = *request;
    ASSERT_EQ(r.size(), 64u);
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 6), (Bytes{0xA1, 0xEC, 0x03, 0xFD, 0, 0}));
    EXPECT_EQ(get16(&r[12]), 0); // the generic Ethernet type is asked for as 0
    // Byte 16 is the address length, bytes 17 to 20 are the address, and the port follows at 21.
    EXPECT_EQ(Bytes(r.begin() + 16, r.begin() + 21), (Bytes{4, 127, 0, 0, 1}));
    // The checksum covers 60 bytes from offset 2, that is 2 to 61. The first two bytes and the
    // checksum's own field at 62 stay outside it.
    EXPECT_EQ(get16(&r[62]), crc16_ccitt(&r[2], 60));
    ASSERT_TRUE(rec.waitFor([&] {
        return rec.sawEvent("callbackPort          " + std::to_string(get16(&r[21]))) &&
               rec.sawEvent("callbackIpAddr        127.0.0.1");
    }));

    // Answers in order; a well-formed device closes each round so that the
    // test knows every earlier answer was handled.
    Device d;
    const Bytes good = makeAnswer(r.data(), Answer{devicePayload(d)});
    // Builds an answer that differs from the good one in a single property, so a rejection can
    // only come from that change.
    auto with = [&](auto change) {
        Answer a{devicePayload(d)};
        change(a);
        return makeAnswer(r.data(), a);
    };
    Bytes tooLong = good;
    // The extra byte is added after the answer is built, so the length stated inside no longer
    // fits the datagram.
    tooLong.push_back(0);
    // Its first 1500 bytes look complete (length 1436, no data CRC); only
    // the datagram's real size gives it away.
    Answer cut{Bytes(1436, 1)};
    cut.flags = 1;
    Bytes oversized = makeAnswer(r.data(), cut);
    // This makes 1501 bytes, one more than the 1500 that would look complete.
    oversized.push_back(0);
    struct Round {
        const char *name;
        Bytes datagram;
        std::optional<ORV_Status> failure; // the event's status, none when ignored silently
    } rounds[] = {
        {"wrong echo", with([](Answer &a) { a.echoTypeDelta = 0x5032; }), ORV_StatusRuntimeError},
        {"wrong size", tooLong, ORV_StatusRuntimeError},
        {"bad data CRC", with([](Answer &a) { a.badDataCrc = true; }), ORV_StatusCrcError},
        {"40-byte payload", makeAnswer(r.data(), Answer{Bytes(40, 1)}), std::nullopt},
        {"datagram over 1500 bytes", oversized, ORV_StatusRuntimeError},
    };
    size_t expectedFound = 0;
    for (const Round &round : rounds) {
        SCOPED_TRACE(round.name);
        // Taken before the round's bad answer is sent, so that the difference afterwards belongs
        // to this round alone.
        const size_t failuresBefore = rec.failures().size();
        device.answer(r, round.datagram);
        device.answer(r, good);
        ++expectedFound;
        ASSERT_TRUE(rec.waitFor([&] { return rec.found.size() == expectedFound; }));
        const auto failures = rec.failures();
        // Over the five rounds the failure count goes 1, 2, 3, 3, 4, since the 40-byte payload is
        // ignored without an event, while the found count rises by one each time up to 5.
        ASSERT_EQ(failures.size(), failuresBefore + (round.failure ? 1 : 0));
        if (round.failure) {
            EXPECT_EQ(failures.back().first, *round.failure);
            EXPECT_EQ(failures.back().second, "Discovery: Error receiving message");
        }
    }
    // Every answer counts, the same device's repeats included.
    std::lock_guard lock(rec.mutex);
    for (const Found &f : rec.found) {
        EXPECT_EQ(f.serial, d.serial);
        EXPECT_NE(f.inst, nullptr);
    }
}

TEST_F(Discovery, AskedDeviceTypeIsInTheRequest) {
    FakeDevice device;
    ASSERT_EQ(start(device.port(), 0xBE41), ORV_StatusOk);
    auto request = device.receive();
    ASSERT_TRUE(request);
    ASSERT_EQ(request->size(), 64u);
    // A specific type is sent unchanged, unlike the generic one.
    EXPECT_EQ(get16(&(*request)[12]), 0xBE41);
    EXPECT_EQ((*request)[17] | (*request)[18] | (*request)[19] | (*request)[20], 0); // no callback address
    ASSERT_TRUE(rec.waitFor([&] { return rec.sawEvent("deviceType            0xbe41"); }));
}

TEST_F(Discovery, StopWhileSearching) {
    FakeDevice device; // receives the request and never answers
    ASSERT_EQ(start(device.port()), ORV_StatusOk);
    // Waiting for the request makes sure that the search is under way when the stop arrives.
    ASSERT_TRUE(device.receive());
    ASSERT_EQ(ORVstopDiscovery(&handle), ORV_StatusOk);
    EXPECT_EQ(handle, nullptr);
    // An ordinary stop must not show up as a receive error.
    EXPECT_TRUE(rec.failures().empty());
}

TEST_F(Discovery, StopFromInsideTheCallbackIsRefusedThenCompletes) {
    FakeDevice device;
    ASSERT_EQ(start(device.port()), ORV_StatusOk);
    std::optional<ORV_Status> insideStatus;
    // The callback gets its own copy of the handle, so whatever its stop does to that variable,
    // the fixture's handle remains for the real stop.
    ORV_DiscoveryHandle *inside = handle;
    {
        std::lock_guard lock(rec.mutex);
        // Set under the lock because the discovery thread reads it, and before the answer goes
        // out, so the first device cannot slip past it.
        rec.onFirstFound = [&] { insideStatus = ORVstopDiscovery(&inside); };
    }
    auto request = device.receive();
    ASSERT_TRUE(request);
    device.answer(*request, makeAnswer(request->data(), Answer{devicePayload(Device{})}));
    ASSERT_TRUE(rec.waitFor([&] { return rec.sawEvent("Discovery: unable to join thread"); }));
    // The refused stop left the handle usable; this one joins the thread.
    ASSERT_EQ(ORVstopDiscovery(&handle), ORV_StatusOk);
    // Checked only after the successful stop has joined the thread. The event awaited above can
    // arrive before the callback has stored its status, so reading it earlier would be a race.
    EXPECT_EQ(insideStatus, ORV_StatusRuntimeError);
    // A refused stop must not null the caller's handle.
    EXPECT_NE(inside, nullptr);
}

TEST_F(Discovery, ThreadFailureIsReportedAndStopStillReleases) {
    // A callback port held without address reuse cannot be bound.
    orv::Socket holder(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // Binding to port 0 on all addresses takes a free port, which is then asked for as the
    // callback port.
    ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ::getsockname(holder.get(), reinterpret_cast<sockaddr *>(&a), &n);

    FakeDevice device;
    // Starting still succeeds, because the bind happens on the discovery thread and its failure
    // can be reported only as an event.
    ASSERT_EQ(start(device.port(), ORV_DeviceTypeAny, nullptr, ntohs(a.sin_port)), ORV_StatusOk);
    const std::string bindFailed = "Discovery: Error binding socket  (" + std::to_string(EADDRINUSE) + ")";
    ASSERT_TRUE(rec.waitFor([&] { return rec.sawEvent(bindFailed); }));
    EXPECT_EQ(rec.failures().front().first, ORV_StatusRuntimeError);
    // The handle must be released by a stop even though its search has already failed.
    ASSERT_EQ(ORVstopDiscovery(&handle), ORV_StatusOk);
}

} // namespace
