// Ownership of memory that comes from malloc/calloc/strdup: blocks handed to
// or taken from C clients must be released with free(), never delete.
#pragma once

#include <cstdlib>
#include <memory>

namespace orv {

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};

// A unique_ptr that releases its block with free().
template <typename T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// Allocates `count` zeroed elements of T with calloc (nullptr when it fails);
// the result may be released into C hands with release().
template <typename T>
MallocPtr<T> callocArray(std::size_t count) {
    return MallocPtr<T>(static_cast<T *>(std::calloc(count, sizeof(T))));
}

} // namespace orv
