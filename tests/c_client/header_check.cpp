// The umbrella header compiles as C++ and its records keep the C layout.
#include <velmarix/velmarix.h>

#include <cstddef>

static_assert(sizeof(ORV_Config) == 37 * 8);
static_assert(offsetof(ORV_Config, infoEventFilename) == 36 * 8);
