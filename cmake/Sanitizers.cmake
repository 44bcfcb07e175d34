# VELMARIX_SANITIZE=address builds everything with ASan+UBSan, =thread with TSan.
if(VELMARIX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(VELMARIX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VELMARIX_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELMARIX_SANITIZE must be '', 'address' or 'thread'")
endif()

# Sanitizer reports name files and lines: line tables are all they need (-g1,
# which comes after a build type's -g and wins; full debug information made
# these builds a quarter slower). A Debug build under a sanitizer still gets
# -O1: unoptimised code makes the instrumented tests needlessly slow.
if(NOT VELMARIX_SANITIZE STREQUAL "")
  add_compile_options(-g1 $<$<CONFIG:Debug>:-O1>)
endif()

# Scales every test TIMEOUT on slow builds (sanitizers).
set(VELMARIX_TIMEOUT_SCALE 1)
if(NOT VELMARIX_SANITIZE STREQUAL "")
  set(VELMARIX_TIMEOUT_SCALE 4)
endif()
