# Debian's hardening flags for every build of the program, its libraries, its tests and its package: the
# program parses MQTT, JSON and HTTP from the network. Sanitizer and fuzzer builds keep everything but
# _FORTIFY_SOURCE, whose checked functions AddressSanitizer replaces with its own.
if(WIN32)
  # What applies to a PE image: ASLR (64-bit too) and a non-executable data area.
  add_link_options(-Wl,--dynamicbase -Wl,--nxcompat -Wl,--high-entropy-va)
  return()
endif()

include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)
add_compile_options(-fstack-protector-strong -fcf-protection)
add_link_options(-Wl,-z,relro -Wl,-z,now)

set(QN_SANITIZED OFF)
if(QN_FUZZ OR "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" MATCHES "-fsanitize")
  set(QN_SANITIZED ON)
endif()
if(NOT QN_SANITIZED)
  # The checks need the optimiser; a Debug build (-O0) goes without them rather than warn in every file.
  add_compile_options("$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
endif()
