# How the service is built, in one place: its source, the hardening that
# SIGLOG_HARDENING asks for (only what the target's compiler and C library
# support), and a static link with SIGLOG_STATIC. The installed `siglog` and
# the tests' NDEBUG twin are both made by siglog_add_service(), so the twin is
# the same program with NDEBUG and nothing else changed. The warnings are the
# project's own (add_compile_options at the top) and reach both alike.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)
include(CheckPIESupported)

if(SIGLOG_HARDENING)
  # What a distribution ships with. The stack protector, RELRO and BIND_NOW
  # exist for every Linux target; stack-clash and control-flow protection are
  # per target (-fcf-protection only on x86), so each is probed.
  set(SIGLOG_HARDENING_COMPILE_OPTIONS -fstack-protector-strong)
  foreach(flag -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "SIGLOG_CXX_HAS${flag}" has_flag)
    check_cxx_compiler_flag(${flag} ${has_flag})
    if(${has_flag})
      list(APPEND SIGLOG_HARDENING_COMPILE_OPTIONS ${flag})
    endif()
  endforeach()
  check_pie_supported()
endif()

if(SIGLOG_STATIC)
  # A static executable can still be position-independent, where the target's
  # C library ships the start file for it (rcrt1.o); elsewhere it is a plain
  # static executable, loaded at a fixed address.
  set(SIGLOG_STATIC_LINK_OPTION -static)
  if(SIGLOG_HARDENING)
    check_linker_flag(CXX -static-pie SIGLOG_LINKER_HAS_STATIC_PIE)
    if(SIGLOG_LINKER_HAS_STATIC_PIE)
      set(SIGLOG_STATIC_LINK_OPTION -static-pie)
    endif()
  endif()
endif()

# siglog_add_program(NAME SOURCE): the executable target NAME from SOURCE,
# built as the service is (hardened, static with SIGLOG_STATIC).
function(siglog_add_program name source)
  add_executable(${name} ${source})
  if(SIGLOG_HARDENING)
    target_compile_options(${name} PRIVATE
      # _FORTIFY_SOURCE needs an optimised build.
      $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2>
      ${SIGLOG_HARDENING_COMPILE_OPTIONS})
    target_link_options(${name} PRIVATE -Wl,-z,relro -Wl,-z,now)
  endif()
  if(SIGLOG_STATIC)
    target_link_options(${name} PRIVATE ${SIGLOG_STATIC_LINK_OPTION})
    if(SIGLOG_STATIC_LINK_OPTION STREQUAL "-static-pie")
      # Not through POSITION_INDEPENDENT_CODE: CMake's -pie would follow
      # -static-pie on the command line and undo it.
      target_compile_options(${name} PRIVATE -fPIE)
    endif()
  elseif(SIGLOG_HARDENING)
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
endfunction()

# siglog_add_service(NAME): the service as the executable target NAME.
function(siglog_add_service name)
  siglog_add_program(${name} ${PROJECT_SOURCE_DIR}/src/service.cpp)
  # 64-bit sizes and offsets on 32-bit targets too: without them a log past
  # 2 GiB fails every write with EFBIG, and one already past it cannot be
  # opened (EOVERFLOW). The source checks that off_t has 64 bits.
  target_compile_definitions(${name} PRIVATE _FILE_OFFSET_BITS=64)
endfunction()
