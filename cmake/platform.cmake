# DRAVO_PLATFORM: the platform a build is for, as the wrapper names it in
# its version line and as release files are named (x86_64-pc-linux-gnu,
# i686-pc-linux-gnu, aarch64-unknown-linux-gnu). It follows the processor
# of the toolchain, so a cross build names its target, not the build host.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
  set(_platform x86_64-pc-linux-gnu)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^i[3-6]86$")
  set(_platform i686-pc-linux-gnu)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(_platform aarch64-unknown-linux-gnu)
else()
  set(_platform ${CMAKE_SYSTEM_PROCESSOR}-unknown-linux-gnu)
endif()
set(DRAVO_PLATFORM ${_platform} CACHE STRING "Platform name of this build")
