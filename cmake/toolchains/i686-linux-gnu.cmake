# The i686 release build: Debian's i686 cross compiler (g++-i686-linux-gnu)
# and Debian's i386 builds of zlib and minizip (zlib1g-dev:i386,
# libminizip-dev:i386), which multiarch puts in /usr/lib/i386-linux-gnu.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
