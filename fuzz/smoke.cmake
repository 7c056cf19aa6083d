# One smoke run of a fuzz target: RUNS inputs from a fixed seed over the committed corpus.
# New inputs and artifacts go to SCRATCH (emptied first), never into the corpus.
#   cmake -DTARGET=<program> -DCORPUS=<dir> -DSCRATCH=<dir> -DRUNS=<n> -P smoke.cmake
foreach(var TARGET CORPUS SCRATCH RUNS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "smoke.cmake: ${var} is not set")
  endif()
endforeach()
file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH}/new ${SCRATCH}/artifacts)
execute_process(
  COMMAND ${TARGET} -runs=${RUNS} -seed=1 -close_fd_mask=3 -print_final_stats=1
          -artifact_prefix=${SCRATCH}/artifacts/ ${SCRATCH}/new ${CORPUS}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TARGET} failed (${rc}); artifacts in ${SCRATCH}/artifacts")
endif()
