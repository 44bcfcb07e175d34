// Discovery without sockets: configuration, the request bytes, the checks of
// an answer, the device record, and the front-end cases that start no search.
#include "answer_builder.h"

#include "eth/discovery.h"

#include <velmarix/velmarix.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace disctest;

namespace {

// Builds the request that the answer tests check against. The default type 0x5032 is also the one
// the default Device record reports.
std::array<uint8_t, 64> request(uint16_t deviceType = 0x5032, uint16_t callbackPort = 40123) {
    // The array starts uninitialised, so the full comparison in the Bytes test also shows that the
    // builder sets the bytes that must be zero.
    std::array<uint8_t, 64> r;
    const uint8_t callback[4] = {10, 1, 2, 3};
    orvDiscoveryBuildRequest(deviceType, callback, callbackPort, r);
    return r;
}

TEST(DiscoveryConfig, InitClearsEveryField) {
    ORV_DiscoveryConfig c;
    // Filling the record first makes a field that init misses show up. The memcmp covers padding
    // as well, so init has to clear the whole record and not just its members.
    std::memset(&c, 0xA5, sizeof c);
    ASSERT_EQ(ORVinitDiscoveryConfig(&c), ORV_StatusOk);
    ORV_DiscoveryConfig zero;
    std::memset(&zero, 0, sizeof zero);
    EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0);
    EXPECT_EQ(ORVinitDiscoveryConfig(nullptr), ORV_StatusInvalidParameter);
}

TEST(DiscoveryConfig, DefaultsAndCopies) {
    ORV_DiscoveryConfig c;
    ORVinitDiscoveryConfig(&c);
    ORV_DiscoveryInst inst;
    ASSERT_EQ(orvDiscoveryApplyConfig(c, inst), ORV_StatusOk);
    EXPECT_EQ(inst.broadcastIpAddr, (Bytes{255, 255, 255, 255}));
    EXPECT_EQ(c.broadcastIpAddrLen, 4); // written back to the client's record
    EXPECT_EQ(inst.broadcastPort, 11003);
    EXPECT_TRUE(inst.callbackIpAddr.empty());
    EXPECT_EQ(inst.callbackPort, 0);
    EXPECT_EQ(inst.deviceType, 0);

    // The callback address is five bytes long on purpose of the check below: a length above four
    // is accepted and the copy keeps all five bytes.
    uint8_t broadcast[4] = {127, 255, 255, 255}, callback[5] = {127, 0, 0, 1, 9};
    c.deviceType = ORV_DeviceTypeGenericEth; // asked for as "any Ethernet device"
    c.broadcastIpAddr = broadcast;
    c.broadcastIpAddrLen = 4;
    c.broadcastPort = 4711;
    c.callbackIpAddr = callback;
    c.callbackIpAddrLen = 5;
    c.callbackPort = 4712;
    // A fresh instance, so that no value can be left over from the call before.
    ORV_DiscoveryInst given;
    ASSERT_EQ(orvDiscoveryApplyConfig(c, given), ORV_StatusOk);
    broadcast[0] = 1; // private copies: later changes by the client do not matter
    EXPECT_EQ(given.deviceType, 0);
    EXPECT_EQ(given.broadcastIpAddr, (Bytes{127, 255, 255, 255}));
    EXPECT_EQ(given.broadcastPort, 4711);
    EXPECT_EQ(given.callbackIpAddr, (Bytes{127, 0, 0, 1, 9}));
    EXPECT_EQ(given.callbackPort, 4712);

    c.deviceType = 0x9BA6;
    ORV_DiscoveryInst typed;
    ASSERT_EQ(orvDiscoveryApplyConfig(c, typed), ORV_StatusOk);
    EXPECT_EQ(typed.deviceType, 0x9BA6);
}

TEST(DiscoveryConfig, AddressesShorterThanFourBytesAreRefused) {
    uint8_t address[4] = {127, 255, 255, 255};
    // The first pass shortens the broadcast address and the second the callback address. The other
    // stays unset, which is valid, so the refusal comes from the three-byte length alone.
    for (int which = 0; which < 2; ++which) {
        ORV_DiscoveryConfig c;
        ORVinitDiscoveryConfig(&c);
        (which ? c.callbackIpAddr : c.broadcastIpAddr) = address;
        (which ? c.callbackIpAddrLen : c.broadcastIpAddrLen) = 3;
        ORV_DiscoveryInst inst;
        EXPECT_EQ(orvDiscoveryApplyConfig(c, inst), ORV_StatusInvalidParameter) << which;
        // The exported start refuses it before any thread or socket exists.
        ORV_DiscoveryHandle *handle = reinterpret_cast<ORV_DiscoveryHandle *>(&c);
        // The handle starts as a non-null dummy that is not dereferenced here; finding null
        // afterwards proves that a refused start clears it.
        EXPECT_EQ(ORVstartDiscovery(&c, nullptr, nullptr, &handle), ORV_StatusInvalidParameter);
        EXPECT_EQ(handle, nullptr);
    }
}

TEST(DiscoveryRequest, Bytes) {
    const auto r = request(0xBE41, 0x1234);
    std::array<uint8_t, 64> expected{};
    const uint8_t head[] = {0xA1, 0xEC, 0x03, 0xFD};
    std::memcpy(expected.data(), head, 4);
    // Numbers are stored high byte first: type 0xBE41 becomes 0xBE, 0x41 at 12 and port 0x1234
    // becomes 0x12, 0x34 at 21. Byte 16 is the address length, followed by the four address bytes.
    expected[12] = 0xBE, expected[13] = 0x41;
    expected[16] = 4;
    expected[17] = 10, expected[18] = 1, expected[19] = 2, expected[20] = 3;
    expected[21] = 0x12, expected[22] = 0x34;
    // The CRC covers the 60 bytes from 2 to 61, so it leaves out the first two bytes and its own
    // field at 62.
    put16(&expected[62], crc16_ccitt(&expected[2], 60));
    EXPECT_EQ(r, expected);

    // Without a callback address the address bytes stay zero; the port is still named.
    std::array<uint8_t, 64> none;
    orvDiscoveryBuildRequest(0, nullptr, 0x1234, none);
    EXPECT_EQ(none[16], 4);
    // The OR is zero only if all four address bytes are.
    EXPECT_EQ(none[17] | none[18] | none[19] | none[20], 0);
    EXPECT_EQ(get16(&none[21]), 0x1234);
    EXPECT_EQ(get16(&none[62]), crc16_ccitt(&none[2], 60));
}

// Each broken answer and what the search makes of it: the failing status
// (reported as "Discovery: Error receiving message"), or Ok and no device.
struct Case {
    const char *name;
    Answer answer;
    // Applied to the finished datagram, so the length field and both CRCs still describe the uncut
    // payload.
    int sizeDelta; // bytes added to (or cut from) the datagram after building
    ORV_Status status;
};

TEST(DiscoveryAnswer, CraftedAnswers) {
    const Bytes device = devicePayload(Device{});
    // Starts from a good answer with a device payload and lets the caller change one thing, so a
    // row fails for that reason alone.
    auto with = [&](auto change) {
        Answer a;
        a.payload = device;
        change(a);
        return a;
    };
    // The last two rows end with ORV_StatusOk but without a device, so a caller has to look at the
    // info pointer as well as the status.
    const Case cases[] = {
        {"wrong echoed device type", with([](Answer &a) { a.echoTypeDelta = 1; }), 0, ORV_StatusRuntimeError},
        {"wrong command", with([](Answer &a) { a.commandDelta = 1; }), 0, ORV_StatusRuntimeError},
        {"datagram longer than 64 + length", with([](Answer &) {}), 1, ORV_StatusRuntimeError},
        {"datagram shorter than 64 + length", with([](Answer &) {}), -1, ORV_StatusRuntimeError},
        {"header only, cut", with([](Answer &) {}), -60, ORV_StatusRuntimeError},
        {"bad data CRC", with([](Answer &a) { a.badDataCrc = true; }), 0, ORV_StatusCrcError},
        {"bad header CRC", with([](Answer &a) { a.badHeaderCrc = true; }), 0, ORV_StatusCrcError},
        {"device answer code 16", with([](Answer &a) { a.status = 16; }), 0, ORV_StatusIllegalOperation},
        {"40-byte payload is ignored", Answer{Bytes(40, 7)}, 0, ORV_StatusOk},
        {"length 0 is ignored", Answer{}, 0, ORV_StatusOk},
    };
    const auto r = request();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes datagram = makeAnswer(r.data(), c.answer);
        // A delta of 0 takes the second branch and leaves the size as it is.
        if (c.sizeDelta > 0) datagram.insert(datagram.end(), size_t(c.sizeDelta), 0);
        else datagram.resize(datagram.size() - size_t(-c.sizeDelta));
        ORV_DeviceInfo *info = reinterpret_cast<ORV_DeviceInfo *>(&datagram); // must be overwritten
        EXPECT_EQ(orvDiscoveryCheckAnswer(r, datagram, &info), c.status);
        EXPECT_EQ(info, nullptr);
    }
}

TEST(DiscoveryAnswer, UnusedDataCrcAndOversizedDatagram) {
    const auto r = request();
    Answer a{devicePayload(Device{})};
    a.flags = 1; // the data CRC field is not used: any value passes
    Bytes datagram = makeAnswer(r.data(), a);
    put32(&datagram[58], 0xDEADBEEF);
    // The data CRC field at 58 to 61 lies within the range of the header CRC. Without this new
    // value the answer would be refused for its header, and the flag would not be tested.
    put16(&datagram[62], crc16_ccitt(&datagram[2], 60));
    ORV_DeviceInfo *info = nullptr;
    ASSERT_EQ(orvDiscoveryCheckAnswer(r, datagram, &info), ORV_StatusOk);
    ASSERT_NE(info, nullptr);
    // A returned record belongs to the caller and is released with ORVfreeDeviceInfo.
    ORVfreeDeviceInfo(info);

    // More than one 1500-byte datagram can carry is refused even when its
    // length field agrees with its size.
    Answer big{Bytes(1500 - 64 + 1, 1)};
    // The payload of 1437 bytes plus the 64-byte header makes 1501, one over the limit. info still
    // holds the freed pointer, so the null check shows that it is overwritten.
    EXPECT_EQ(orvDiscoveryCheckAnswer(r, makeAnswer(r.data(), big), &info), ORV_StatusRuntimeError);
    EXPECT_EQ(info, nullptr);
}

TEST(DiscoveryAnswer, DeviceRecordFields) {
    const auto r = request();
    Device d;
    ORV_DeviceInfo *info = nullptr;
    ASSERT_EQ(orvDiscoveryCheckAnswer(r, makeAnswer(r.data(), Answer{devicePayload(d)}), &info), ORV_StatusOk);
    ASSERT_NE(info, nullptr);
    // Copies an address with the length the record gives, so each comparison checks length and
    // content together.
    auto bytes = [](const uint8_t *p, uint32_t n) { return Bytes(p, p + n); };
    EXPECT_EQ(bytes(info->deviceMacAddr, info->deviceMacAddrLen), Bytes(d.mac.begin(), d.mac.end()));
    EXPECT_EQ(bytes(info->deviceIpAddr, info->deviceIpAddrLen), Bytes(d.ip.begin(), d.ip.end()));
    EXPECT_EQ(bytes(info->subnetMask, info->subnetMaskLen), Bytes(d.mask.begin(), d.mask.end()));
    EXPECT_EQ(bytes(info->gatewayIpAddr, info->gatewayIpAddrLen), Bytes(d.gateway.begin(), d.gateway.end()));
    EXPECT_EQ(bytes(info->udpDataIpAddr, info->udpDataIpAddrLen), Bytes(d.dataIp.begin(), d.dataIp.end()));
    EXPECT_EQ(info->udpDataPort, d.udpDataPort);
    EXPECT_EQ(info->udpControlPort, d.udpControlPort);
    EXPECT_EQ(info->tcpControlPort, d.tcpControlPort);
    EXPECT_EQ(info->tcpDataPort, d.tcpDataPort);
    EXPECT_EQ(info->deviceType, 0x5032);
    EXPECT_EQ(info->serialNumber, 0x01234567u);
    EXPECT_EQ(info->infoWord3, 0xA1B2C3D4u);
    EXPECT_EQ(info->infoWord1, 0x0102u);
    EXPECT_EQ(info->infoWord2, 0x0304u);
    EXPECT_EQ(info->firmwareVersionMajor, 31u);
    EXPECT_EQ(info->firmwareVersionMinor, 17u);
    EXPECT_EQ(info->firmwareVersionPatch, 63u);
    ASSERT_NE(info->productOrderNumber, nullptr);
    EXPECT_STREQ(info->productOrderNumber, "731-4067");
    ORVfreeDeviceInfo(info);

    // A type outside the device table has no order number.
    d.deviceType = 0x1234;
    // Type 0 is also what the configuration stores for ORV_DeviceTypeGenericEth, so a device of
    // type 0x1234 is accepted here.
    const auto any = request(0);
    ASSERT_EQ(orvDiscoveryCheckAnswer(any, makeAnswer(any.data(), Answer{devicePayload(d)}), &info), ORV_StatusOk);
    ASSERT_NE(info, nullptr);
    // The order number may be null in a record returned with ORV_StatusOk, so users must check it
    // before reading the text.
    EXPECT_EQ(info->productOrderNumber, nullptr);
    EXPECT_EQ(info->deviceType, 0x1234);
    ORVfreeDeviceInfo(info);
}

// Device types no search in this library covers (the USB and K40 types start
// the K40 search: tests/integration/k40).
struct Seen {
    std::vector<std::pair<ORV_Status, std::string>> events;
};
// The callback has no context argument, so it finds its record through this pointer. It must be
// set before onEvent is passed to a call, since onEvent does not check it.
Seen *gSeen = nullptr;
void onEvent(ORV_Status status, const char *text) { gSeen->events.emplace_back(status, text); }

TEST(DiscoveryFrontEnd, DeviceTypesWithoutSearch) {
    const int32_t types[] = {ORV_DeviceTypeGenericUart, 19540, ORV_DeviceTypeGenericStream, 0x7FFF};
    for (int32_t type : types) {
        SCOPED_TRACE(type);
        Seen seen;
        // seen lives for one pass of the loop; the pointer is cleared at the end of the pass so
        // that it does not outlast it.
        gSeen = &seen;
        ORV_DiscoveryConfig c;
        ORVinitDiscoveryConfig(&c);
        c.deviceType = type;
        ORV_DiscoveryHandle *handle = nullptr;
        // The refusal comes from the call itself, and its one event has arrived by the time it
        // returns, so seen is read without waiting or locking.
        EXPECT_EQ(ORVstartDiscovery(&c, nullptr, onEvent, &handle), ORV_StatusNotSupported);
        EXPECT_EQ(handle, nullptr);
        ASSERT_EQ(seen.events.size(), 1u);
        EXPECT_EQ(seen.events[0].first, ORV_StatusNotSupported);
        EXPECT_EQ(seen.events[0].second, "The interface type for the given device type is not determinable");
        // Without an event callback the status alone tells.
        EXPECT_EQ(ORVstartDiscovery(&c, nullptr, nullptr, &handle), ORV_StatusNotSupported);
        gSeen = nullptr;
    }
}

TEST(DiscoveryFrontEnd, NullArguments) {
    ORV_DiscoveryConfig c;
    ORVinitDiscoveryConfig(&c);
    ORV_DiscoveryHandle *handle = nullptr;
    // One required argument is null at a time, here the configuration and next the place for the
    // handle. The callbacks are optional and stay null.
    EXPECT_EQ(ORVstartDiscovery(nullptr, nullptr, nullptr, &handle), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVstartDiscovery(&c, nullptr, nullptr, nullptr), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVstopDiscovery(nullptr), ORV_StatusInvalidParameter);
    // The failed starts left no search behind, so this passes a valid pointer to a null handle,
    // which is refused just like a null pointer.
    EXPECT_EQ(ORVstopDiscovery(&handle), ORV_StatusInvalidParameter);
    ORV_DiscoveryInst *inst = nullptr;
    // The Ethernet functions are called directly here and must keep the same rules without relying
    // on the checks of the general ones.
    EXPECT_EQ(ORVETHstartDiscovery(nullptr, nullptr, nullptr, &inst), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVETHstartDiscovery(&c, nullptr, nullptr, nullptr), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVETHstopDiscovery(nullptr), ORV_StatusInvalidParameter);
    EXPECT_EQ(ORVETHstopDiscovery(&inst), ORV_StatusInvalidParameter);
}

} // namespace
