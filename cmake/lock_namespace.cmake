# Every test runs in an IPC namespace of its own (tests/support/
# lock_namespace.cpp), so that the console lock it takes meets no other
# holder of the key on the machine.  The tests found by
# gtest_discover_tests get the launcher as their target's emulator; any
# other test is added with ubnvpdm_add_test, whose command names its program
# by its path ($<TARGET_FILE:...> for a target).
add_executable(lock_namespace ${PROJECT_SOURCE_DIR}/tests/support/lock_namespace.cpp)
set_target_properties(lock_namespace PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
ubnvpdm_warnings(lock_namespace)
set(UBNVPDM_LOCK_NAMESPACE ${PROJECT_BINARY_DIR}/tests/lock_namespace)

# The GoogleTest executable `target` runs, when listed and when tested,
# through the launcher.
function(ubnvpdm_private_lock target)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${UBNVPDM_LOCK_NAMESPACE})
  add_dependencies(${target} lock_namespace)
endfunction()

# add_test(NAME name COMMAND ...) through the launcher.  An empty argument
# does not reach the command: such a test calls add_test itself with
# ${UBNVPDM_LOCK_NAMESPACE} first.
function(ubnvpdm_add_test name)
  add_test(NAME ${name} COMMAND ${UBNVPDM_LOCK_NAMESPACE} ${ARGN})
endfunction()
