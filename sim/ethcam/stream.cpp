// The frame stream of the simulated camera.
#include "impl.h"

namespace velmarix::sim {

void EthCamera::Impl::streamLoop() {
    std::unique_lock lock(streamMutex);
    while (!stopping.load()) streamWake.wait_for(lock, std::chrono::milliseconds(50));
}

std::vector<uint8_t> EthCamera::makeFrameBlock(uint8_t) const { return {}; }

} // namespace velmarix::sim
