# dravo_platform_of(PROCESSOR VAR): the platform name of a processor, as
# the wrapper names it in its version line and as release files are named
# (x86_64-pc-linux-gnu, i686-pc-linux-gnu, aarch64-unknown-linux-gnu).
function(dravo_platform_of processor var)
  if(processor MATCHES "^(x86_64|amd64|AMD64)$")
    set(${var} x86_64-pc-linux-gnu PARENT_SCOPE)
  elseif(processor MATCHES "^i[3-6]86$")
    set(${var} i686-pc-linux-gnu PARENT_SCOPE)
  elseif(processor MATCHES "^(aarch64|arm64)$")
    set(${var} aarch64-unknown-linux-gnu PARENT_SCOPE)
  else()
    set(${var} ${processor}-unknown-linux-gnu PARENT_SCOPE)
  endif()
endfunction()

# DRAVO_PLATFORM: the platform this build is for. It follows the processor
# of the toolchain, so a cross build names its target, not the build host.
dravo_platform_of(${CMAKE_SYSTEM_PROCESSOR} _platform)
set(DRAVO_PLATFORM ${_platform} CACHE STRING "Platform name of this build")
