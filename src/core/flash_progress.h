// The progress callback of the flash transfer in progress on this thread.
//
// The operation slots of an interface take (handle, config); the front-ends
// ORVflashUpdate / ORVflashRead keep the client's progress callback here for
// the duration of the slot call, and the interfaces fetch it. The callback is
// called on the caller's thread only, so a thread-local is exact.
#pragma once

#include <velmarix/flash.h>

// The callback given to the flash front-end that is running on this thread,
// or null (also when an interface operation is called directly).
ORV_ProgressReport orvFlashProgressOfThisCall();

namespace orv {

// Makes the client's callback visible to the interface operation for the
// duration of one slot call (calls nest: a lens reader inside a transfer).
class FlashProgressScope {
public:
    explicit FlashProgressScope(ORV_ProgressReport progressReport);
    ~FlashProgressScope();
    FlashProgressScope(const FlashProgressScope &) = delete;
    FlashProgressScope &operator=(const FlashProgressScope &) = delete;

private:
    ORV_ProgressReport previous_;
};

} // namespace orv
