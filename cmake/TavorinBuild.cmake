# What every target of the tree compiles with, and how a Windows program of
# the tree is linked.

# The warnings (errors with TAVORIN_WERROR) and, on Windows, the wide-character
# system API. Every target links it privately; resources take its definitions.
add_library(tavorin_settings INTERFACE)
target_compile_options(tavorin_settings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion>
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<BOOL:${TAVORIN_WERROR}>>:-Werror>)
if(WIN32)
  target_compile_definitions(tavorin_settings INTERFACE
    UNICODE _UNICODE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601)
endif()

# tavorin_windows_program(<target> [FRAMEWORK_ENTRY])
#
# A Windows program of the tree: wide-character entry (-municode) and
# statically linked, so it imports only system libraries and needs no DLL
# beside it. FRAMEWORK_ENTRY: the entry (wWinMain) is in the platform library;
# the runtime's start-up code, linked after our libraries, calls it, so the
# linker is told to keep it.
function(tavorin_windows_program target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "FRAMEWORK_ENTRY" "" "")
  target_link_libraries(${target} PRIVATE tavorin_settings)
  target_compile_options(${target} PRIVATE -municode)
  target_link_options(${target} PRIVATE -municode -static)
  if(arg_FRAMEWORK_ENTRY)
    if(TAVORIN_ARCH STREQUAL "x86")
      target_link_options(${target} PRIVATE -Wl,--undefined=_wWinMain@16)
    else()
      target_link_options(${target} PRIVATE -Wl,--undefined=wWinMain)
    endif()
  endif()
endfunction()
