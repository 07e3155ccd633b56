# Google Breakpad's Linux client library, built from the source tree that the npm package
# minidump@0.26.0 ships. scripts/fetch-breakpad (run by scripts/bootstrap) unpacks it into the
# git-ignored deps/minidump/; if it is missing at configure time it is fetched here.
#
# Defines:
#   breakpad_client          static library (position-independent, for libmayday.so)
#   BREAKPAD_STACKWALK       path of the package's prebuilt minidump_stackwalk (used by tests)
#
# Breakpad is third-party code: it is compiled with -w, without the sanitizer flags of the
# sanitizer builds (its dumper runs on a 16 kB cloned stack that instrumented frames overflow),
# without debug information, and its headers are SYSTEM includes.
include_guard(GLOBAL)

set(BREAKPAD_PKG_DIR ${CMAKE_SOURCE_DIR}/deps/minidump)
set(BREAKPAD_SRC_DIR ${BREAKPAD_PKG_DIR}/deps/breakpad/src)
set(BREAKPAD_STACKWALK ${BREAKPAD_PKG_DIR}/bin/linux-x64/minidump_stackwalk)

if(NOT EXISTS ${BREAKPAD_SRC_DIR}/client/linux/handler/exception_handler.cc)
  message(STATUS "Breakpad source missing: running scripts/fetch-breakpad")
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/fetch-breakpad RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT EXISTS ${BREAKPAD_SRC_DIR}/client/linux/handler/exception_handler.cc)
    message(FATAL_ERROR "Breakpad source not found under ${BREAKPAD_PKG_DIR}: run scripts/bootstrap")
  endif()
endif()

set(_bp ${BREAKPAD_SRC_DIR})
add_library(breakpad_client STATIC
  ${_bp}/client/linux/crash_generation/crash_generation_client.cc
  ${_bp}/client/linux/dump_writer_common/thread_info.cc
  ${_bp}/client/linux/dump_writer_common/ucontext_reader.cc
  ${_bp}/client/linux/handler/exception_handler.cc
  ${_bp}/client/linux/handler/minidump_descriptor.cc
  ${_bp}/client/linux/log/log.cc
  ${_bp}/client/linux/microdump_writer/microdump_writer.cc
  ${_bp}/client/linux/minidump_writer/linux_dumper.cc
  ${_bp}/client/linux/minidump_writer/linux_ptrace_dumper.cc
  ${_bp}/client/linux/minidump_writer/minidump_writer.cc
  ${_bp}/client/linux/minidump_writer/pe_file.cc
  ${_bp}/client/minidump_file_writer.cc
  ${_bp}/common/convert_UTF.cc
  ${_bp}/common/string_conversion.cc
  ${_bp}/common/linux/elfutils.cc
  ${_bp}/common/linux/file_id.cc
  ${_bp}/common/linux/guid_creator.cc
  ${_bp}/common/linux/linux_libc_support.cc
  ${_bp}/common/linux/memory_mapped_file.cc
  ${_bp}/common/linux/safe_readlink.cc)
unset(_bp)

# Replaces (does not add to) the directory's options: no warnings, no sanitizers, no -g.
set_target_properties(breakpad_client PROPERTIES
  COMPILE_OPTIONS "-w;-g0;-fvisibility=hidden"
  POSITION_INDEPENDENT_CODE ON)
target_compile_definitions(breakpad_client PRIVATE HAVE_GETCONTEXT=1 HAVE_GETRANDOM=1 HAVE_SYS_RANDOM_H=1)
# "third_party/lss/linux_syscall_support.h" resolves under deps/minidump/deps.
target_include_directories(breakpad_client SYSTEM PUBLIC ${BREAKPAD_SRC_DIR} ${BREAKPAD_PKG_DIR}/deps)
target_link_libraries(breakpad_client PUBLIC Threads::Threads)
