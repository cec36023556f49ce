# Cross-build for 64-bit Arm Linux with Debian's g++-aarch64-linux-gnu against
# the arm64 -dev packages installed beside the native ones (multiarch); the
# tests run under qemu-aarch64, which finds the arm64 loader and libraries there.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config CACHE FILEPATH "pkg-config for arm64")
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
# cpack would otherwise name the package for the build machine.
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
