# Cross-building DOS .COM programs with the machine's own GNU tools: real-mode code for a 386
# or later (32-bit code with operand-size prefixes, all in one 64 KiB segment with CS = DS =
# ES = SS), no run-time library of any kind, linked by cmake/dos-com.ld into a flat image that
# DOS loads at offset 100h. Needs the 32-bit headers of g++-multilib.
#   cmake --preset dos      (or -DCMAKE_TOOLCHAIN_FILE=cmake/dos-toolchain.cmake)
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR i386)
# What the top CMakeLists.txt looks at to build src/dos instead of the host's program.
set(TWINLINE_DOS ON)

set(CMAKE_CXX_COMPILER g++)
set(CMAKE_ASM_COMPILER gcc)
# No run-time library to link a test program against: the compiler checks only compile.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(TWINLINE_DOS_CODE_FLAGS "-m16 -march=i386 -ffreestanding -fno-pic -fno-asynchronous-unwind-tables -fno-stack-protector -nostdlib -ffunction-sections -fdata-sections")
# -mno-80387: no floating-point unit is assumed, so any float use fails to link instead of
# trapping on a machine without one. -Os: the whole program has to fit one segment.
# TWINLINE_DOS_BUILD: the interface's per-PC values (platform/files.h) are DOS's.
set(CMAKE_CXX_FLAGS_INIT "${TWINLINE_DOS_CODE_FLAGS} -DTWINLINE_DOS_BUILD -Os -fno-exceptions -fno-rtti -fno-threadsafe-statics -mno-80387")
set(CMAKE_ASM_FLAGS_INIT "${TWINLINE_DOS_CODE_FLAGS}")
# The optimisation level is the one above whatever the build type.
foreach(type DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
  set(CMAKE_CXX_FLAGS_${type}_INIT "")
  set(CMAKE_ASM_FLAGS_${type}_INIT "")
endforeach()

set(TWINLINE_DOS_LINKER_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/dos-com.ld)
# ld directly: the compiler driver would add start files and libraries that do not exist for
# this target. Unused functions are dropped, and a map beside each program shows where
# its bytes went.
# ld drops unused sections only when it writes ELF, so the image is linked as ELF first and
# objcopy makes the flat file of it.
set(CMAKE_CXX_LINK_EXECUTABLE
  "ld -m elf_i386 -T ${TWINLINE_DOS_LINKER_SCRIPT} --oformat elf32-i386 -z noexecstack --no-warn-rwx-segments --gc-sections -Map=<TARGET>.map <LINK_FLAGS> <OBJECTS> -o <TARGET>.elf <LINK_LIBRARIES>"
  "objcopy -O binary <TARGET>.elf <TARGET>")

# Nothing of the build machine's is searched for libraries or headers.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
