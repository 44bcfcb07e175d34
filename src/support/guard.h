// The entry guard of every exported function: no C++ exception crosses the C
// ABI. Allocation failures become OutOfMemory, anything else RuntimeError.
#pragma once

#include <velmarix/status.h>

#include <new>
#include <type_traits>

namespace orv {

// A lambda that returns only status constants has the type of their unnamed
// enumeration rather than ORV_Status; both count as a status here, so that an
// exception never turns into ORV_StatusOk.
template <typename R>
inline constexpr bool isStatusType =
    std::is_same_v<R, ORV_Status> || std::is_same_v<R, std::remove_cv_t<decltype(ORV_StatusOk)>>;

template <typename F>
auto guard(F &&body) noexcept -> decltype(body()) {
    using R = decltype(body());
    try {
        return body();
    } catch (const std::bad_alloc &) {
        if constexpr (isStatusType<R>) return static_cast<R>(ORV_StatusOutOfMemory);
        else return R{};
    } catch (...) {
        if constexpr (isStatusType<R>) return static_cast<R>(ORV_StatusRuntimeError);
        else return R{};
    }
}

} // namespace orv
