# One warning policy for every target of the project.
add_library(nimbrel_warnings INTERFACE)
target_compile_options(nimbrel_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough
  $<$<BOOL:${NIMBREL_WERROR}>:-Werror>)
