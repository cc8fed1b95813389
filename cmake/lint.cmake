# Static analysis and formatting of every C and C++ source, all warnings fatal.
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
  COMMAND run-clang-tidy -quiet -p ${PROJECT_BINARY_DIR} ${SIGLOG_LINT_SOURCES}
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} VERBATIM)
add_custom_target(cppcheck
  COMMAND cppcheck --enable=warning,style,performance,portability --std=c++20
          --language=c++ --library=googletest --library=posix --inline-suppr
          --suppressions-list=.cppcheck-suppressions --error-exitcode=1 --quiet
          -I testkit -I tests -I bench -DSIGLOG_BINARY="" -DSIGLOG_NDEBUG_BINARY=""
          -DSIGLOG_SOURCE_DIR="" -DSIGLOG_BENCH_DIR="" -DSIGLOG_C_SELFPIPE_LOGGER=""
          -DSIGLOG_SIGNALFD_LOGGER=""
          ${SIGLOG_LINT_SOURCES}
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} VERBATIM)
add_custom_target(lint DEPENDS format-check clang-tidy cppcheck)

