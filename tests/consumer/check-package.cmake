# Builds and runs the consumer project against the package, first from the
# build tree, then from an install prefix.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -P check-package.cmake
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGV}\n${output}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(kind build-tree install-prefix)
  if(kind STREQUAL build-tree)
    set(location -Dnetworking_DIR=${BUILD_DIR})
  else()
    set(location -DCMAKE_PREFIX_PATH=${prefix})
  endif()
  set(consumer ${WORK_DIR}/${kind})
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${consumer} -G ${GENERATOR} ${location} ${EXTRA_ARGS})
  run(${CMAKE_COMMAND} --build ${consumer})
  run(${consumer}/consumer)
  message(STATUS "consumer against the ${kind}: built and ran")
endforeach()
