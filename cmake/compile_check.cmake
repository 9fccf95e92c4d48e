# Runs by `cmake -P`: compiles SOURCE (syntax only) with CXX, the tree ROOT on the include path
# and FLAGS ("|"-separated). With EXPECT_FAIL set, the compiler must refuse the source with a
# message matching MATCH; otherwise it must accept it.
string(REPLACE "|" ";" flags "${FLAGS}")
execute_process(
  COMMAND ${CXX} -std=c++23 -fsyntax-only -I${ROOT} ${flags} ${SOURCE}
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
if(EXPECT_FAIL)
  if(rc EQUAL 0)
    message(FATAL_ERROR "${SOURCE} compiled with ${FLAGS}, but must not")
  endif()
  if(NOT out MATCHES "${MATCH}")
    message(FATAL_ERROR "${SOURCE} failed for another reason than expected (${MATCH}):\n${out}")
  endif()
elseif(NOT rc EQUAL 0)
  message(FATAL_ERROR "${SOURCE} does not compile with ${FLAGS}:\n${out}")
endif()
