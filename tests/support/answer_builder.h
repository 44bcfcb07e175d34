// Builds discovery answers the way a device sends them (from the wire format
// alone, sharing only the public checksums with the library), with knobs to
// break each part that the library checks. Used by the unit and the
// integration tests.
#pragma once

#include <velmarix/checksum.h>

#include <array>
#include <cstdint>
#include <vector>

namespace disctest {

using Bytes = std::vector<uint8_t>;

inline void put16(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void put32(uint8_t *p, uint32_t v) {
    put16(p, v >> 16);
    put16(p + 2, v);
}
inline uint16_t get16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

// The fields a device describes itself with.
struct Device {
    std::array<uint8_t, 6> mac{0x00, 0x50, 0xC2, 0x11, 0x22, 0x33};
    std::array<uint8_t, 4> ip{192, 168, 1, 20};
    std::array<uint8_t, 4> mask{255, 255, 255, 0};
    std::array<uint8_t, 4> gateway{192, 168, 1, 1};
    std::array<uint8_t, 4> dataIp{192, 168, 1, 5};
    uint16_t udpDataPort = 10003, udpControlPort = 10002, tcpControlPort = 10001, tcpDataPort = 10004;
    uint16_t deviceType = 0x5032;
    uint32_t serial = 0x01234567;
    uint32_t infoWord3 = 0xA1B2C3D4;
    uint16_t infoWord1 = 0x0102, infoWord2 = 0x0304;
    uint8_t fwMajor = 31, fwMinor = 17, fwPatch = 63;
};

inline Bytes devicePayload(const Device &d) {
    Bytes p(48, 0xEE); // bytes 6 and 19 are not read: fill them with noise
    std::copy(d.mac.begin(), d.mac.end(), p.begin());
    std::copy(d.ip.begin(), d.ip.end(), p.begin() + 7);
    std::copy(d.mask.begin(), d.mask.end(), p.begin() + 11);
    std::copy(d.gateway.begin(), d.gateway.end(), p.begin() + 15);
    std::copy(d.dataIp.begin(), d.dataIp.end(), p.begin() + 20);
    put16(&p[24], d.udpDataPort);
    put16(&p[26], d.udpControlPort);
    put16(&p[28], d.tcpControlPort);
    put16(&p[30], d.tcpDataPort);
    put16(&p[32], d.deviceType);
    put32(&p[34], d.serial);
    put32(&p[38], d.infoWord3);
    put16(&p[42], d.infoWord1);
    put16(&p[44], d.infoWord2);
    put16(&p[46], uint32_t(d.fwMajor) << 11 | uint32_t(d.fwMinor) << 6 | d.fwPatch);
    return p;
}

// How to answer a request; the defaults give a well-formed answer.
struct Answer {
    Bytes payload;
    int echoTypeDelta = 0;    // added to the device type echoed in bytes 12-13
    uint8_t commandDelta = 0; // added to the echoed command
    uint8_t status = 0;       // answer code, byte 5
    uint16_t flags = 0;       // bit 0: data CRC unused
    bool badDataCrc = false;
    bool badHeaderCrc = false;
    int lengthDelta = 0;      // added to the length field (the datagram keeps its real size)
};

inline Bytes makeAnswer(const uint8_t *request, const Answer &a) {
    Bytes m(64 + a.payload.size(), 0);
    std::copy(request, request + 5, m.begin());
    m[3] = uint8_t(m[3] + a.commandDelta);
    m[5] = a.status;
    put16(&m[6], a.flags);
    put32(&m[8], uint32_t(int64_t(a.payload.size()) + a.lengthDelta));
    std::copy(request + 12, request + 16, m.begin() + 12);
    put16(&m[12], uint32_t(get16(&request[12]) + a.echoTypeDelta));
    std::copy(a.payload.begin(), a.payload.end(), m.begin() + 64);
    if (!a.payload.empty() && !(a.flags & 1))
        put32(&m[58], CRC32ccitt(a.payload.data(), int(a.payload.size())) ^ (a.badDataCrc ? 1u : 0u));
    put16(&m[62], crc16_ccitt(&m[2], 60) ^ (a.badHeaderCrc ? 1u : 0u));
    return m;
}

} // namespace disctest
