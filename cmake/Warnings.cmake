# Project-wide warnings; errors unless VELMARIX_WERROR is off.
add_compile_options(-Wall -Wextra -Wshadow -Wformat=2 -Wno-missing-field-initializers)
if(VELMARIX_WERROR)
  add_compile_options(-Werror)
endif()
