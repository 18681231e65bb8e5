# The aarch64 release build: Debian's aarch64 cross compiler
# (g++-aarch64-linux-gnu) and Debian's arm64 builds of zlib and minizip
# (zlib1g-dev:arm64, libminizip-dev:arm64), which multiarch puts in
# /usr/lib/aarch64-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
