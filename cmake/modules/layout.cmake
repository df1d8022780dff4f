# The house rules of the tree: one-way folder dependencies and one home per third-party library.
if(QLM_TESTS)
  add_test(NAME layout.FoldersAndLibraries COMMAND python3 ${CMAKE_SOURCE_DIR}/scripts/check-layout ${CMAKE_SOURCE_DIR})
endif()
