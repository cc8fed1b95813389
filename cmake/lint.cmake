# Static analysis and formatting, all warnings fatal; quiet unless something
# is wrong.
file(GLOB_RECURSE SIGLOG_LINT_SOURCES CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
     ${PROJECT_SOURCE_DIR}/src/*.cpp
     ${PROJECT_SOURCE_DIR}/testkit/*.cpp ${PROJECT_SOURCE_DIR}/testkit/*.hpp
     ${PROJECT_SOURCE_DIR}/tests/*.cpp ${PROJECT_SOURCE_DIR}/tests/*.hpp
     ${PROJECT_SOURCE_DIR}/bench/*.cpp ${PROJECT_SOURCE_DIR}/bench/*.hpp
     ${PROJECT_SOURCE_DIR}/bench/*.c)
add_custom_target(format-check
  COMMAND clang-format --dry-run --Werror ${SIGLOG_LINT_SOURCES}
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} VERBATIM)
list(FILTER SIGLOG_LINT_SOURCES INCLUDE REGEX "\\.cpp$")
add_custom_target(clang-tidy
  COMMAND ${PROJECT_SOURCE_DIR}/cmake/clang-tidy-quiet -quiet -p ${PROJECT_BINARY_DIR}
          ${SIGLOG_LINT_SOURCES}
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} VERBATIM)
# Each translation unit with the definitions and include paths it is built
# with, from the compile database; the C++ ones only, as for clang-tidy. Paths
# relative to the tree, as the suppressions name them.
add_custom_target(cppcheck
  COMMAND cppcheck --project=${PROJECT_BINARY_DIR}/compile_commands.json --file-filter=*.cpp
          --relative-paths=${PROJECT_SOURCE_DIR}
          --enable=warning,style,performance,portability --std=c++20
          --library=googletest --library=posix --inline-suppr
          --suppressions-list=.cppcheck-suppressions --error-exitcode=1 --quiet
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} VERBATIM)

# Every shell script: the files at the top and in these directories whose
# first line runs sh or bash.
file(GLOB siglog_script_candidates CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
     ${PROJECT_SOURCE_DIR}/*)
file(GLOB_RECURSE siglog_scripts_below CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
     ${PROJECT_SOURCE_DIR}/.ci/* ${PROJECT_SOURCE_DIR}/bench/* ${PROJECT_SOURCE_DIR}/cmake/*
     ${PROJECT_SOURCE_DIR}/debian/* ${PROJECT_SOURCE_DIR}/packaging/* ${PROJECT_SOURCE_DIR}/tests/*)
list(APPEND siglog_script_candidates ${siglog_scripts_below})
set(SIGLOG_SHELL_SCRIPTS)
foreach(candidate IN LISTS siglog_script_candidates)
  file(STRINGS ${PROJECT_SOURCE_DIR}/${candidate} shebang LIMIT_COUNT 1 LIMIT_INPUT 128
       REGEX "^#! */(usr/)?bin/(env +)?(ba)?sh( |$)")
  if(shebang)
    list(APPEND SIGLOG_SHELL_SCRIPTS ${candidate})
  endif()
endforeach()
add_custom_target(shellcheck
  COMMAND shellcheck --external-sources ${SIGLOG_SHELL_SCRIPTS}
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} VERBATIM)

add_custom_target(lint DEPENDS format-check clang-tidy cppcheck shellcheck)
