# Cross-compiling for another Linux architecture with a GNU cross toolchain
# such as Debian's (g++-aarch64-linux-gnu and the like), named by its triplet:
#   cmake -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/linux-cross.cmake \
#         -DSIGLOG_CROSS_TRIPLET=aarch64-linux-gnu -DSIGLOG_STATIC=ON -DBUILD_TESTING=OFF
# The tests drive the binary on this machine, so a cross build has none; run
# it under the target's emulator instead (packaging/checks/test-under-emulator).
set(SIGLOG_CROSS_TRIPLET "" CACHE STRING "Triplet of the cross toolchain, e.g. aarch64-linux-gnu")
if(NOT SIGLOG_CROSS_TRIPLET)
  message(FATAL_ERROR "set SIGLOG_CROSS_TRIPLET to the cross toolchain's triplet")
endif()
# The compiler checks run this file again; hand them the triplet.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES SIGLOG_CROSS_TRIPLET)

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${SIGLOG_CROSS_TRIPLET}")
set(CMAKE_C_COMPILER ${SIGLOG_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SIGLOG_CROSS_TRIPLET}-g++)

# Libraries and headers come from the toolchain's own sysroot only.
set(CMAKE_FIND_ROOT_PATH /usr/${SIGLOG_CROSS_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
