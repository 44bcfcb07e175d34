// Platform layer: sleeping, tick count, wall time, mutexes, threads, semaphores,
// buffered files with 64-bit positions, serial ports. The only code with
// raw system calls for these services; everything else calls it (or the C++
// standard primitives std::mutex / std::condition_variable / std::thread that
// it is built on).
#pragma once

#include <velmarix/status.h>

#include <cstdint>
#include <cstdio>

// Declares the platform services that the rest of the library calls, with handles as pointers to
// incomplete types so that callers never see the pthread or semaphore objects behind them. Handles
// and results come back through output pointers, while the return value carries the status; the
// exceptions are the lock, unlock, wait and post calls, the tick count, the sleep and the prefix
// test. A mutex, thread or semaphore handle belongs to the caller until it is successfully closed
// or joined.
typedef int32_t ORV_SeekOrigin;
enum { ORV_SeekOriginBegin = 0, ORV_SeekOriginCurrent = 1, ORV_SeekOriginEnd = 2 };

namespace orv {
struct MutexObj;
struct ThreadObj;
struct SemaphoreObj;
struct SerialObj;
using Mutex = MutexObj *;
using Thread = ThreadObj *;
using Semaphore = SemaphoreObj *;
using File = FILE *;
using ThreadFunction = void *(*)(void *);
using SerialHandle = SerialObj *;
} // namespace orv

void ORVmsleep(uint32_t milliseconds);
uint32_t ORVgetTickCount();
ORV_Status ORVgetTime(uint64_t *seconds, uint32_t *microseconds);

// Sets *mutex to null before trying, so after a failure the handle can still be passed to
// ORVcloseMutex, which accepts null.
ORV_Status ORVinitMutex(orv::Mutex *mutex);
int ORVlockMutex(orv::Mutex mutex);
int ORVunlockMutex(orv::Mutex mutex);
ORV_Status ORVcloseMutex(orv::Mutex mutex);

// threadAttributes must point to a pthread_attr_t or be null.
ORV_Status ORVcreateThread(orv::Thread *thread, void *threadAttributes, orv::ThreadFunction function, void *argument);
ORV_Status ORVjoinThread(orv::Thread thread);

// shared is handed to sem_init: 0 keeps the semaphore within the process.
ORV_Status ORVinitSemaphore(orv::Semaphore *semaphore, int shared, int initialValue);
int ORVwaitSemaphore(orv::Semaphore semaphore);
int ORVpostSemaphore(orv::Semaphore semaphore);
ORV_Status ORVcloseSemaphore(orv::Semaphore semaphore);

ORV_Status ORVfopen(const char *fileName, const char *mode, orv::File *file);
ORV_Status ORVfLargeOpen(const char *fileName, const char *mode, orv::File *file);
ORV_Status ORVfclose(orv::File file);
ORV_Status ORVfLargeClose(orv::File file);
ORV_Status ORVfflush(orv::File file);
ORV_Status ORVftell(orv::File file, uint64_t *position);
ORV_Status ORVfLargeTell(orv::File file, uint64_t *position);
ORV_Status ORVfseek(orv::File file, int64_t offset, ORV_SeekOrigin origin, uint64_t *position);
ORV_Status ORVfLargeSeek(orv::File file, int64_t offset, ORV_SeekOrigin origin, uint64_t *position);
ORV_Status ORVfread(orv::File file, void *buffer, uint32_t length, uint32_t *read);
ORV_Status ORVfLargeRead(orv::File file, void *buffer, uint32_t length, uint32_t *read);
ORV_Status ORVfwrite(orv::File file, const void *buffer, uint32_t length, uint32_t *written);
ORV_Status ORVfLargeWrite(orv::File file, const void *buffer, uint32_t length, uint32_t *written);
// size includes the terminating zero, and trailing line-end characters are removed.
ORV_Status ORVfreadLine(orv::File file, char *buffer, uint32_t size);
// *line is malloc'ed and owned by the caller.
ORV_Status ORVfLargeReadLine(orv::File file, char **line);

ORV_Status ORVserialOpen(const char *portName, uint32_t baudRate, uint8_t dataBits, uint8_t stopBits, uint8_t parity,
                         orv::SerialHandle *serialHandle);
ORV_Status ORVserialClose(orv::SerialHandle serialHandle);
ORV_Status ORVserialRead(orv::SerialHandle serialHandle, uint8_t *buffer, uint32_t length, uint32_t *read);
ORV_Status ORVserialWrite(orv::SerialHandle serialHandle, const uint8_t *buffer, uint32_t length, uint32_t *written);

// The prefix comes first. A null argument gives false.
bool ORVstartsWith(const char *prefix, const char *text);
