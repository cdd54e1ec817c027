# Cross build for the board (64-bit ARM, Debian multiarch). The compilers come from
# g++-aarch64-linux-gnu, the libraries from the :arm64 -dev packages that scripts/setup
# installs under /usr/lib/aarch64-linux-gnu. Programs built here run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(RCAGENT_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${RCAGENT_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${RCAGENT_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${RCAGENT_TRIPLET})

# Run target programs (tests, gtest discovery) under qemu-user. "-L /" keeps the host's
# paths, so the loader and libc both come from libc6:arm64 (/lib/ld-linux-aarch64.so.1,
# /usr/lib/aarch64-linux-gnu). With "-L /usr/aarch64-linux-gnu" the loader would come
# from libc6-arm64-cross while the host's ld.so.cache still hands out libc6:arm64's
# libc.so.6; the two builds differ and threaded programs hang.
# Host programs the tests start (bash fakes, the broker) run natively.
set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-aarch64-static;-L;/")

# Search only arm64 locations for libraries and packages: the x86-64 copies of the same
# -dev packages sit next door in /usr/lib/x86_64-linux-gnu and would link wrongly.
set(CMAKE_FIND_ROOT_PATH /usr/${RCAGENT_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_IGNORE_PATH
  /usr/lib/x86_64-linux-gnu
  /usr/lib/x86_64-linux-gnu/cmake
  /lib/x86_64-linux-gnu)
set(CMAKE_IGNORE_PREFIX_PATH /usr/lib/x86_64-linux-gnu)

# pkg-config: only the arm64 .pc files (plus the architecture-independent ones).
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${RCAGENT_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
