# What the type system must refuse cannot be shown by a test binary: these tests run the
# compiler on a small source and expect it to fail, next to a control that must compile, so a
# failure is known to come from the refused line and not from a broken include or flag.

function(zerla_compile_check name)
  cmake_parse_arguments(ARG "EXPECT_FAIL" "SOURCE;MATCH" "FLAGS" ${ARGN})
  list(JOIN ARG_FLAGS "|" flags)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DROOT=${PROJECT_SOURCE_DIR}
            -DSOURCE=${PROJECT_SOURCE_DIR}/${ARG_SOURCE} "-DFLAGS=${flags}"
            -DEXPECT_FAIL=${ARG_EXPECT_FAIL} "-DMATCH=${ARG_MATCH}"
            -P ${PROJECT_SOURCE_DIR}/cmake/compile_check.cmake)
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 120)
endfunction()

# A dropped base::Result is an error even where the file is built without -Werror and with the
# warning switched off.
foreach(drop Function Value Virtual Callback)
  string(TOUPPER ${drop} macro)
  zerla_compile_check(zerla_base.ResultCompileTest.DroppedFrom${drop}DoesNotCompile EXPECT_FAIL
    SOURCE tests/compile/dropped_result.cpp
    FLAGS -DDROP_${macro} -Wno-error -Wno-unused-result
    MATCH "ignoring returned value of type [^ ]*base::Result<")
endforeach()
zerla_compile_check(zerla_base.ResultCompileTest.UsedOrSpelledOutDiscardCompiles
  SOURCE tests/compile/dropped_result.cpp
  FLAGS -Wall -Wextra -Werror)
