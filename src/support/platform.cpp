// Platform layer: POSIX threads, mutexes and semaphores behind opaque pointers,
// the monotonic tick, wall time, buffered files with 64-bit positions (serial
// ports are in support/serial_port.cpp).
#include "support/platform.h"

#include "support/platform_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include <pthread.h>
#include <semaphore.h>
#include <sys/types.h>

using namespace orv;

// Wraps the POSIX and stdio services in functions that mostly report an ORV_Status. Mutexes,
// threads and semaphores live in heap objects: the init or create function allocates one and
// publishes the handle only once the system call has succeeded, and the matching close or join
// function frees it. Files are plain FILE pointers, and the "Large" functions forward to the plain
// ones, except ORVfLargeReadLine, which builds a line of unlimited length from single-byte reads.
// Lock, unlock, wait and post return the raw system result instead of a status.
struct orv::MutexObj {
    pthread_mutex_t mutex;
};

struct orv::ThreadObj {
    pthread_t thread;
};

struct orv::SemaphoreObj {
    sem_t semaphore;
};

namespace {

// Splits the time because nanosleep rejects a tv_nsec of a full second or more: 1500000 becomes 1
// s and 500000000 ns. The unused pointer makes the signature fit the sleeper parameter of
// msleepWith.
void sleepMicroseconds(uint64_t microseconds, void *) {
    timespec request{};
    request.tv_sec = static_cast<time_t>(microseconds / 1000000u);
    request.tv_nsec = static_cast<long>((microseconds % 1000000u) * 1000u);
    // A signal must not cut the sleep short.
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0 && errno == EINTR) request = remaining;
}

} // namespace

namespace orv {

// For 102500 ms the loop makes three one-second steps, leaving 99500 ms for the final call.
// Exactly 100000 ms takes no step, and 0 still calls the sleeper once.
void msleepWith(uint32_t milliseconds, void (*sleeper)(uint64_t microseconds, void *context), void *context) {
    // Very long sleeps go in one-second steps until 100 s remain.
    while (milliseconds > 100000u) {
        sleeper(1000000u, context);
        milliseconds -= 1000u;
    }
    sleeper(static_cast<uint64_t>(milliseconds) * 1000u, context);
}

} // namespace orv

void ORVmsleep(uint32_t milliseconds) { orv::msleepWith(milliseconds, sleepMicroseconds, nullptr); }

// The monotonic clock is unaffected by changes to the wall time, so differences between ticks
// measure elapsed time. A failed clock read yields 0.
uint32_t ORVgetTickCount() {
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 0;
    // Wraps after about 49.7 days; users compare ticks by subtraction.
    const uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    // Keeps the low 32 bits. Unsigned subtraction survives the wrap: a start of 4294967290 and an
    // end of 5 give 11 ms.
    return static_cast<uint32_t>(ms);
}

// Either output may be null. The microseconds are the fraction within the second, 0 to 999999, and
// a failed clock read writes neither output.
ORV_Status ORVgetTime(uint64_t *seconds, uint32_t *microseconds) {
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return ORV_StatusRuntimeError;
    if (seconds) *seconds = static_cast<uint64_t>(now.tv_sec);
    if (microseconds) *microseconds = static_cast<uint32_t>(now.tv_nsec / 1000);
    return ORV_StatusOk;
}

// ---- mutexes ----

ORV_Status ORVinitMutex(Mutex *mutex) {
    if (!mutex) return ORV_StatusInvalidParameter;
    *mutex = nullptr;
    auto *obj = new (std::nothrow) MutexObj;
    if (!obj) return ORV_StatusOutOfMemory;
    // Default attributes are used, so the mutex is not recursive: a thread must not lock it again
    // while holding it.
    if (pthread_mutex_init(&obj->mutex, nullptr) != 0) {
        delete obj;
        return ORV_StatusRuntimeError;
    }
    *mutex = obj;
    return ORV_StatusOk;
}

// Returns 0 or a pthread error number, not an ORV_Status; a null handle gives EINVAL.
int ORVlockMutex(Mutex mutex) { return mutex ? pthread_mutex_lock(&mutex->mutex) : EINVAL; }

int ORVunlockMutex(Mutex mutex) { return mutex ? pthread_mutex_unlock(&mutex->mutex) : EINVAL; }

// When destroying fails, the object is kept and the handle stays valid. After success the caller's
// copy of the handle dangles and must not be used again.
ORV_Status ORVcloseMutex(Mutex mutex) {
    if (!mutex) return ORV_StatusOk;
    if (pthread_mutex_destroy(&mutex->mutex) != 0) return ORV_StatusRuntimeError;
    delete mutex;
    return ORV_StatusOk;
}

// ---- threads ----

ORV_Status ORVcreateThread(Thread *thread, void *threadAttributes, ThreadFunction function, void *argument) {
    if (!thread || !function) return ORV_StatusInvalidParameter;
    *thread = nullptr;
    auto *obj = new (std::nothrow) ThreadObj;
    if (!obj) return ORV_StatusOutOfMemory;
    // The new thread may run before the handle is stored below, so its function must not depend on
    // the caller's handle being set. Null attributes select the defaults.
    if (pthread_create(&obj->thread, static_cast<const pthread_attr_t *>(threadAttributes), function, argument) != 0) {
        delete obj;
        return ORV_StatusRuntimeError;
    }
    *thread = obj;
    return ORV_StatusOk;
}

// Blocks until the thread function returns and discards its result. Success also frees the handle,
// so a thread can be joined only once.
ORV_Status ORVjoinThread(Thread thread) {
    if (!thread) return ORV_StatusOk;
    if (pthread_join(thread->thread, nullptr) != 0) return ORV_StatusRuntimeError;
    delete thread;
    return ORV_StatusOk;
}

// ---- semaphores ----

ORV_Status ORVinitSemaphore(Semaphore *semaphore, int shared, int initialValue) {
    if (!semaphore) return ORV_StatusInvalidParameter;
    *semaphore = nullptr;
    auto *obj = new (std::nothrow) SemaphoreObj;
    if (!obj) return ORV_StatusOutOfMemory;
    // A negative initial value turns into one above SEM_VALUE_MAX and fails.
    if (sem_init(&obj->semaphore, shared, static_cast<unsigned>(initialValue)) != 0) {
        delete obj;
        return ORV_StatusRuntimeError;
    }
    *semaphore = obj;
    return ORV_StatusOk;
}

// Returns 0 once a post has been consumed, or -1 on failure or for a null handle.
int ORVwaitSemaphore(Semaphore semaphore) {
    if (!semaphore) return -1;
    int result;
    // A signal interrupting the wait is not a post.
    while ((result = sem_wait(&semaphore->semaphore)) != 0 && errno == EINTR) {
    }
    return result;
}

int ORVpostSemaphore(Semaphore semaphore) { return semaphore ? sem_post(&semaphore->semaphore) : -1; }

// No thread may still be waiting on the semaphore when it is destroyed.
ORV_Status ORVcloseSemaphore(Semaphore semaphore) {
    if (!semaphore) return ORV_StatusOk;
    if (sem_destroy(&semaphore->semaphore) != 0) return ORV_StatusRuntimeError;
    delete semaphore;
    return ORV_StatusOk;
}

// ---- files ----
// Both the plain and the "Large" functions use 64-bit positions (fseeko/ftello
// with a 64-bit off_t), so they are the same code.

static_assert(sizeof(off_t) == 8, "file positions must be 64-bit");

ORV_Status ORVfopen(const char *fileName, const char *mode, File *file) {
    if (!fileName || !mode || !file) return ORV_StatusInvalidParameter;
    *file = std::fopen(fileName, mode);
    return *file ? ORV_StatusOk : ORV_StatusUnknown;
}

ORV_Status ORVfLargeOpen(const char *fileName, const char *mode, File *file) {
    return ORVfopen(fileName, mode, file);
}

// fclose ends the stream even when it reports an error, so the handle is dead after either result.
// An error here can mean that buffered data was not written.
ORV_Status ORVfclose(File file) {
    if (!file) return ORV_StatusInvalidParameter;
    return std::fclose(file) == 0 ? ORV_StatusOk : ORV_StatusRuntimeError;
}

ORV_Status ORVfLargeClose(File file) { return ORVfclose(file); }

ORV_Status ORVfflush(File file) {
    // Needed because fflush on a null pointer would flush every open output stream.
    if (!file) return ORV_StatusInvalidParameter;
    return std::fflush(file) == 0 ? ORV_StatusOk : ORV_StatusRuntimeError;
}

ORV_Status ORVftell(File file, uint64_t *position) {
    if (!file || !position) return ORV_StatusInvalidParameter;
    const off_t at = ftello(file);
    if (at < 0) return ORV_StatusRuntimeError;
    *position = static_cast<uint64_t>(at);
    return ORV_StatusOk;
}

ORV_Status ORVfLargeTell(File file, uint64_t *position) { return ORVftell(file, position); }

ORV_Status ORVfseek(File file, int64_t offset, ORV_SeekOrigin origin, uint64_t *position) {
    if (!file) return ORV_StatusInvalidParameter;
    // Staying where we are must not disturb the stream (no buffer flush).
    if (offset == 0 && origin == ORV_SeekOriginCurrent) return ORV_StatusOk;
    int whence;
    switch (origin) {
    case ORV_SeekOriginBegin: whence = SEEK_SET; break;
    case ORV_SeekOriginCurrent: whence = SEEK_CUR; break;
    case ORV_SeekOriginEnd: whence = SEEK_END; break;
    // ORV_SeekOrigin is a plain integer type, so values outside the three constants can arrive
    // here.
    default: return ORV_StatusInvalidParameter;
    }
    if (fseeko(file, static_cast<off_t>(offset), whence) != 0) return ORV_StatusRuntimeError;
    if (position) return ORVftell(file, position);
    return ORV_StatusOk;
}

ORV_Status ORVfLargeSeek(File file, int64_t offset, ORV_SeekOrigin origin, uint64_t *position) {
    return ORVfseek(file, offset, origin, position);
}

// With 40 bytes left and 100 requested, the buffer gets 40, *read becomes 40 and the status is
// ORV_StatusOutOfMemory. A read error gives the same status.
ORV_Status ORVfread(File file, void *buffer, uint32_t length, uint32_t *read) {
    if (!file || !buffer) return ORV_StatusInvalidParameter;
    const size_t got = std::fread(buffer, 1, length, file);
    if (read) *read = static_cast<uint32_t>(got);
    // A short read is how the end of the file shows.
    return got < length ? ORV_StatusOutOfMemory : ORV_StatusOk;
}

ORV_Status ORVfLargeRead(File file, void *buffer, uint32_t length, uint32_t *read) {
    return ORVfread(file, buffer, length, read);
}

// Unlike ORVfread, refuses a zero length. Success means that stdio accepted the bytes; a failure
// to store them may surface only at a flush or close.
ORV_Status ORVfwrite(File file, const void *buffer, uint32_t length, uint32_t *written) {
    if (!file || !buffer || length == 0) return ORV_StatusInvalidParameter;
    const size_t put = std::fwrite(buffer, 1, length, file);
    if (written) *written = static_cast<uint32_t>(put);
    return put < length ? ORV_StatusOutOfMemory : ORV_StatusOk;
}

ORV_Status ORVfLargeWrite(File file, const void *buffer, uint32_t length, uint32_t *written) {
    return ORVfwrite(file, buffer, length, written);
}

ORV_Status ORVfreadLine(File file, char *buffer, uint32_t size) {
    if (!file || !buffer || size == 0) return ORV_StatusInvalidParameter;
    // fgets takes an int size; anything beyond that is read in later calls.
    const int bounded = size > 0x7fffffffu ? 0x7fffffff : static_cast<int>(size);
    // fgets stops after a newline or size - 1 characters, so a longer line arrives in pieces over
    // several calls. It returns null when the file ends before any character was read.
    if (!std::fgets(buffer, bounded, file)) return ORV_StatusRuntimeError;
    size_t len = std::strlen(buffer);
    while (len > 0 && (buffer[len - 1] == '\n' || buffer[len - 1] == '\r')) buffer[--len] = '\0';
    return ORV_StatusOk;
}

ORV_Status ORVfLargeReadLine(File file, char **line) {
    if (!file || !line) return ORV_StatusInvalidParameter;
    *line = nullptr;
    char byte = 0;
    // Reading one byte before allocating tells the end of the file from an empty line: the former
    // returns this status with *line null, the latter an empty string.
    ORV_Status status = ORVfread(file, &byte, 1, nullptr);
    if (status != ORV_StatusOk) return status;

    size_t capacity = 256;
    size_t used = 0;
    char *text = static_cast<char *>(std::malloc(capacity));
    if (!text) return ORV_StatusOutOfMemory;
    bool atEnd = false;
    while (!atEnd && byte != '\n') {
        // Drops carriage returns anywhere in the line, so "a\rb\r\n" yields "ab".
        if (byte != '\r') {
            // Keep one place for the terminating zero.
            if (used + 1 >= capacity) {
                // A separate pointer keeps the old block reachable when realloc fails. The first
                // growth, from 256 to 384 bytes, happens when the 256th character arrives.
                char *grown = static_cast<char *>(std::realloc(text, capacity + 128));
                if (!grown) {
                    std::free(text);
                    return ORV_StatusOutOfMemory;
                }
                text = grown;
                capacity += 128;
            }
            text[used++] = byte;
        }
        status = ORVfread(file, &byte, 1, nullptr);
        if (status != ORV_StatusOk) {
            // The end of the file also ends a last line that has no newline, and the text so far
            // is returned as a success. Other failures discard it.
            if (!std::feof(file)) {
                std::free(text);
                return status;
            }
            atEnd = true;
        }
    }
    text[used] = '\0';
    *line = text;
    return ORV_StatusOk;
}

// Serial ports: support/serial_port.cpp.

bool ORVstartsWith(const char *prefix, const char *text) {
    if (!prefix || !text) return false;
    // An empty prefix matches every text. strncmp stops at the end of a shorter text, so it does
    // not read past it.
    const size_t prefixLen = std::strlen(prefix);
    return std::strncmp(prefix, text, prefixLen) == 0;
}
