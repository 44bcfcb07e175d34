// Platform layer: sleeping, tick count, wall time, mutexes, threads, semaphores,
// buffered files with 64-bit positions, serial ports. The only code with
// raw system calls for these services; everything else calls it (or the C++
// standard primitives std::mutex / std::condition_variable / std::thread that
// it is built on).
#pragma once

#include <velmarix/status.h>

#include <cstdint>
#include <cstdio>

typedef int32_t ORV_SeekOrigin;
enum { ORV_SeekOriginBegin = 0, ORV_SeekOriginCurrent = 1, ORV_SeekOriginEnd = 2 };

struct ORV_MutexObj;
struct ORV_ThreadObj;
struct ORV_SemaphoreObj;
struct ORV_SerialObj;
using ORV_Mutex = ORV_MutexObj *;
using ORV_Thread = ORV_ThreadObj *;
using ORV_Semaphore = ORV_SemaphoreObj *;
using ORV_File = FILE *;
using ORV_ThreadFunction = void *(*)(void *);

void ORVmsleep(uint32_t milliseconds);
uint32_t ORVgetTickCount();
ORV_Status ORVgetTime(uint64_t *seconds, uint32_t *microseconds);

ORV_Status ORVinitMutex(ORV_Mutex *mutex);
int ORVlockMutex(ORV_Mutex mutex);
int ORVunlockMutex(ORV_Mutex mutex);
ORV_Status ORVcloseMutex(ORV_Mutex mutex);

ORV_Status ORVcreateThread(ORV_Thread *thread, void *threadAttributes, ORV_ThreadFunction function, void *argument);
ORV_Status ORVjoinThread(ORV_Thread thread);

ORV_Status ORVinitSemaphore(ORV_Semaphore *semaphore, int shared, int initialValue);
int ORVwaitSemaphore(ORV_Semaphore semaphore);
int ORVpostSemaphore(ORV_Semaphore semaphore);
ORV_Status ORVcloseSemaphore(ORV_Semaphore semaphore);

ORV_Status ORVfopen(const char *fileName, const char *mode, ORV_File *file);
ORV_Status ORVfLargeOpen(const char *fileName, const char *mode, ORV_File *file);
ORV_Status ORVfclose(ORV_File file);
ORV_Status ORVfLargeClose(ORV_File file);
ORV_Status ORVfflush(ORV_File file);
ORV_Status ORVftell(ORV_File file, uint64_t *position);
ORV_Status ORVfLargeTell(ORV_File file, uint64_t *position);
ORV_Status ORVfseek(ORV_File file, int64_t offset, ORV_SeekOrigin origin, uint64_t *position);
ORV_Status ORVfLargeSeek(ORV_File file, int64_t offset, ORV_SeekOrigin origin, uint64_t *position);
ORV_Status ORVfread(ORV_File file, void *buffer, uint32_t length, uint32_t *read);
ORV_Status ORVfLargeRead(ORV_File file, void *buffer, uint32_t length, uint32_t *read);
ORV_Status ORVfwrite(ORV_File file, const void *buffer, uint32_t length, uint32_t *written);
ORV_Status ORVfLargeWrite(ORV_File file, const void *buffer, uint32_t length, uint32_t *written);
ORV_Status ORVfreadLine(ORV_File file, char *buffer, uint32_t size);
// *line is malloc'ed and owned by the caller.
ORV_Status ORVfLargeReadLine(ORV_File file, char **line);

using ORV_SerialHandle = ORV_SerialObj *;
ORV_Status ORVserialOpen(const char *portName, uint32_t baudRate, uint8_t dataBits, uint8_t stopBits, uint8_t parity,
                         ORV_SerialHandle *serialHandle);
ORV_Status ORVserialClose(ORV_SerialHandle serialHandle);
ORV_Status ORVserialRead(ORV_SerialHandle serialHandle, uint8_t *buffer, uint32_t length, uint32_t *read);
ORV_Status ORVserialWrite(ORV_SerialHandle serialHandle, const uint8_t *buffer, uint32_t length, uint32_t *written);

bool ORVstartsWith(const char *prefix, const char *text);
