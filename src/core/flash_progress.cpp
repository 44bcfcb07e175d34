// The progress callback of the flash front-end call running on this thread.
#include "core/flash_progress.h"

namespace {

thread_local ORV_ProgressReport tlsProgressReport = nullptr;

} // namespace

ORV_ProgressReport orvFlashProgressOfThisCall() { return tlsProgressReport; }

namespace orv {

FlashProgressScope::FlashProgressScope(ORV_ProgressReport progressReport) : previous_(tlsProgressReport) {
    tlsProgressReport = progressReport;
}

FlashProgressScope::~FlashProgressScope() { tlsProgressReport = previous_; }

} // namespace orv
