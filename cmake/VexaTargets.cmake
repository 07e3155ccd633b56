# The build rules every folder uses: a folder library, a test program, and a test program per
# *_test.cc file. Included once by the top-level CMakeLists.txt.

# vexa_add_test(name [LABELS label...] [RESOURCE_LOCK lock] SOURCES ... [LIBS ...])
function(vexa_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS;RESOURCE_LOCK" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  list(REMOVE_DUPLICATES T_LABELS)
  # gtest_discover_tests keeps only the first element of a list of labels, so the labels are
  # joined into one ("unit_threads"); ctest -L takes a regular expression, so -L threads and
  # -L unit both select it.
  string(REPLACE ";" "_" T_LABELS "${T_LABELS}")
  set(props LABELS "${T_LABELS}")
  if(T_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${T_RESOURCE_LOCK}")
  endif()
  gtest_discover_tests(${name} PROPERTIES ${props} DISCOVERY_TIMEOUT 60)
endfunction()

# vexa_glob_tests(files [LABEL base] [PREFIX p] LIBS libs...): one test program per file, named after
# the file (with the prefix p before it, where two folders hold test files of one name).
# Optional lines in a test file: "// ctest-labels: a;b" adds labels to the base label ("unit" unless
# given); "// ctest-lock: name" adds a RESOURCE_LOCK.
function(vexa_glob_tests files)
  cmake_parse_arguments(G "" "LABEL;PREFIX" "LIBS" ${ARGN})
  if(NOT G_LABEL)
    set(G_LABEL unit)
  endif()
  foreach(f ${files})
    get_filename_component(n ${f} NAME_WE)
    set(n ${G_PREFIX}${n})
    file(STRINGS ${f} lab REGEX "^// ctest-labels: ")
    file(STRINGS ${f} lock REGEX "^// ctest-lock: ")
    set(labels ${G_LABEL})
    if(lab)
      string(REPLACE "// ctest-labels: " "" lab "${lab}")
      list(APPEND labels ${lab})
    endif()
    set(args SOURCES ${f} LIBS ${G_LIBS} LABELS ${labels})
    if(lock)
      string(REPLACE "// ctest-lock: " "" lock "${lock}")
      list(APPEND args RESOURCE_LOCK ${lock})
    endif()
    vexa_add_test(${n} ${args})
  endforeach()
endfunction()

# vexa_folder_library(name [EXCLUDE file...] [TEST_PREFIX p] [LIBS lib...]): every .cc of the calling folder that is
# neither a *_test.cc nor excluded is the static library <name> (headers included from the source
# root); every *_test.cc is its own test program linked with it (see vexa_glob_tests).
function(vexa_folder_library name)
  cmake_parse_arguments(L "" "TEST_PREFIX" "EXCLUDE;LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  list(REMOVE_ITEM srcs ${tests})
  foreach(e ${L_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${e})
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${L_LIBS})
  vexa_glob_tests("${tests}" PREFIX "${L_TEST_PREFIX}" LIBS ${name})
endfunction()
