// Serial ports on termios: raw mode, exclusive use, the configured line
// settings, and reads that wait on poll() for a bounded time.
//
// A zero baud rate, zero data bits and zero stop bits stand for the usual
// defaults (115200, 8, 1), as every field of an all-zero configuration does.
// Stop bits: 0 or 1 give one stop bit, 2 two. Parity: 0 none, 1 odd, 2 even,
// 3 mark, 4 space.
#include "support/serial_port.h"

#include <cerrno>
#include <chrono>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

using namespace orv;

struct orv::SerialObj {
    int fd = -1;
};

namespace {

thread_local int lastError = 0;

ORV_Status failWith(int error, ORV_Status status) {
    lastError = error;
    return status;
}

bool speedOf(uint32_t baudRate, speed_t &speed) {
    struct Row {
        uint32_t baud;
        speed_t speed;
    };
    static constexpr Row rows[] = {
        {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
        {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
        {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
        {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
        {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
        {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
    };
    if (baudRate == 0) baudRate = 115200;
    for (const Row &row : rows)
        if (row.baud == baudRate) {
            speed = row.speed;
            return true;
        }
    return false;
}

// The status of an open() failure: a port that is not there, one that
// someone else uses or that we may not use, or anything else.
ORV_Status openFailure(int error) {
    switch (error) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ENOTDIR: return ORV_StatusDeviceUnreachable;
    case EBUSY:
    case EWOULDBLOCK:
    case EACCES:
    case EPERM: return ORV_StatusIllegalOperation;
    case ENOTTY:
    case EINVAL: return ORV_StatusInvalidParameter;
    default: return ORV_StatusRuntimeError;
    }
}

// Milliseconds left until `deadline`, never negative.
int remainingMs(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits until the port is readable (1), the wait ended without a byte (0), or
// the port failed (-1, lastError set).
int waitReadable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    for (;;) {
        const int n = ::poll(&p, 1, timeoutMs);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            lastError = errno;
            return -1;
        }
        if (n == 0) return 0;
        if (p.revents & POLLIN) return 1;
        // Hang-up or error without data: the other side is gone.
        lastError = (p.revents & POLLNVAL) ? EBADF : EIO;
        return -1;
    }
}

} // namespace

int orvSerialLastError() { return lastError; }

ORV_Status ORVserialOpen(const char *portName, uint32_t baudRate, uint8_t dataBits, uint8_t stopBits, uint8_t parity,
                         SerialHandle *serialHandle) {
    if (!portName || !serialHandle) return failWith(EINVAL, ORV_StatusInvalidParameter);
    *serialHandle = nullptr;
    speed_t speed{};
    if (!speedOf(baudRate, speed)) return failWith(EINVAL, ORV_StatusInvalidParameter);
    tcflag_t size = 0;
    switch (dataBits) {
    case 5: size = CS5; break;
    case 6: size = CS6; break;
    case 7: size = CS7; break;
    case 0:
    case 8: size = CS8; break;
    default: return failWith(EINVAL, ORV_StatusInvalidParameter);
    }
    if (stopBits > 2 || parity > 4) return failWith(EINVAL, ORV_StatusInvalidParameter);

    const int fd = ::open(portName, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return failWith(errno, openFailure(errno));
    auto fail = [fd](int error, ORV_Status status) {
        ::close(fd);
        return failWith(error, status);
    };
    if (!::isatty(fd)) return fail(ENOTTY, ORV_StatusInvalidParameter);
    // Exclusive use: flock keeps other cooperating programs out (also root),
    // TIOCEXCL refuses further opens of the terminal to everyone else.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno, openFailure(errno));
    if (::ioctl(fd, TIOCEXCL) != 0) return fail(errno, ORV_StatusRuntimeError);

    termios t{};
    if (::tcgetattr(fd, &t) != 0) return fail(errno, ORV_StatusRuntimeError);
    ::cfmakeraw(&t);
    t.c_cflag &= ~(CSIZE | CSTOPB | PARENB | PARODD | CMSPAR | CRTSCTS);
    t.c_cflag |= size | CLOCAL | CREAD;
    if (stopBits == 2) t.c_cflag |= CSTOPB;
    switch (parity) {
    case 1: t.c_cflag |= PARENB | PARODD; break;
    case 2: t.c_cflag |= PARENB; break;
    case 3: t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case 4: t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
    }
    // With VMIN 1 a non-blocking read without data fails with EAGAIN, so that
    // a read of 0 bytes means the line hung up (VMIN 0 would return 0 then).
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::cfsetispeed(&t, speed) != 0 || ::cfsetospeed(&t, speed) != 0) return fail(errno, ORV_StatusInvalidParameter);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return fail(errno, ORV_StatusInvalidParameter);
    ::tcflush(fd, TCIOFLUSH);

    auto *port = new (std::nothrow) SerialObj;
    if (!port) return fail(ENOMEM, ORV_StatusOutOfMemory);
    port->fd = fd;
    *serialHandle = port;
    lastError = 0;
    return ORV_StatusOk;
}

ORV_Status ORVserialClose(SerialHandle serialHandle) {
    if (!serialHandle) return failWith(EINVAL, ORV_StatusInvalidParameter);
    const int fd = serialHandle->fd;
    delete serialHandle;
    // The exclusive flag belongs to the terminal, not to this descriptor: it
    // would outlive the close while another process (a simulator holding the
    // other side's slave) keeps the terminal alive.
    ::ioctl(fd, TIOCNXCL);
    // The descriptor is gone after close() even when it reports an error.
    if (::close(fd) != 0 && errno != EINTR) return failWith(errno, ORV_StatusRuntimeError);
    lastError = 0;
    return ORV_StatusOk;
}

ORV_Status orvSerialReadSome(SerialHandle serialHandle, uint8_t *buffer, uint32_t length, uint32_t *read,
                             uint32_t timeoutMs) {
    if (read) *read = 0;
    if (!serialHandle || !buffer) return failWith(EINVAL, ORV_StatusInvalidParameter);
    if (length == 0) return ORV_StatusOk;
    if (timeoutMs > orvSerialByteTimeoutMs) timeoutMs = orvSerialByteTimeoutMs;
    for (;;) {
        const ssize_t n = ::read(serialHandle->fd, buffer, length);
        if (n > 0) {
            if (read) *read = static_cast<uint32_t>(n);
            lastError = 0;
            return ORV_StatusOk;
        }
        if (n == 0) return failWith(EIO, ORV_StatusNotConnected); // end of file: the line is gone
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return failWith(errno, ORV_StatusNotConnected);
        const int ready = waitReadable(serialHandle->fd, static_cast<int>(timeoutMs));
        if (ready < 0) return ORV_StatusNotConnected;
        if (ready == 0) return failWith(ETIMEDOUT, ORV_StatusTimeOut);
    }
}

ORV_Status orvSerialWaitReadable(SerialHandle serialHandle, uint32_t timeoutMs) {
    if (!serialHandle) return failWith(EINVAL, ORV_StatusInvalidParameter);
    if (timeoutMs > orvSerialByteTimeoutMs) timeoutMs = orvSerialByteTimeoutMs;
    const int ready = waitReadable(serialHandle->fd, static_cast<int>(timeoutMs));
    if (ready < 0) return ORV_StatusNotConnected;
    return ready ? ORV_StatusOk : ORV_StatusTimeOut;
}

ORV_Status ORVserialRead(SerialHandle serialHandle, uint8_t *buffer, uint32_t length, uint32_t *read) {
    if (read) *read = 0;
    if (!serialHandle || !buffer) return failWith(EINVAL, ORV_StatusInvalidParameter);
    uint32_t done = 0;
    while (done < length) {
        uint32_t got = 0;
        const ORV_Status status = orvSerialReadSome(serialHandle, buffer + done, length - done, &got,
                                                    orvSerialByteTimeoutMs);
        done += got;
        if (read) *read = done;
        if (status != ORV_StatusOk) return status;
    }
    lastError = 0;
    return ORV_StatusOk;
}

ORV_Status ORVserialWrite(SerialHandle serialHandle, const uint8_t *buffer, uint32_t length, uint32_t *written) {
    if (written) *written = 0;
    if (!serialHandle || !buffer) return failWith(EINVAL, ORV_StatusInvalidParameter);
    // A line that takes no bytes for a second is stuck (flow control, a
    // vanished device); no write waits longer than that for progress.
    constexpr auto kStall = std::chrono::milliseconds(1000);
    uint32_t done = 0;
    auto deadline = std::chrono::steady_clock::now() + kStall;
    while (done < length) {
        const ssize_t n = ::write(serialHandle->fd, buffer + done, length - done);
        if (n > 0) {
            done += static_cast<uint32_t>(n);
            if (written) *written = done;
            deadline = std::chrono::steady_clock::now() + kStall;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return failWith(errno, ORV_StatusNotConnected);
        pollfd p{serialHandle->fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return failWith(errno, ORV_StatusRuntimeError);
        if (ready == 0) return failWith(ETIMEDOUT, ORV_StatusTimeOut);
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return failWith(EIO, ORV_StatusNotConnected);
    }
    lastError = 0;
    return ORV_StatusOk;
}
