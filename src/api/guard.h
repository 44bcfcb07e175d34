// The entry guard of every exported function: no C++ exception crosses the C
// ABI. Allocation failures become OutOfMemory, anything else RuntimeError.
#pragma once

#include <velmarix/status.h>

#include <new>
#include <type_traits>

namespace orv {

template <typename F>
auto guard(F &&body) noexcept -> decltype(body()) {
    using R = decltype(body());
    try {
        return body();
    } catch (const std::bad_alloc &) {
        if constexpr (std::is_same_v<R, ORV_Status>) return ORV_StatusOutOfMemory;
        else return R{};
    } catch (...) {
        if constexpr (std::is_same_v<R, ORV_Status>) return ORV_StatusRuntimeError;
        else return R{};
    }
}

} // namespace orv
