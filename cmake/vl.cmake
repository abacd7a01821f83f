# vl_library(<target> [DEPS <targets...>])
# One library per subsystem folder, built from every .cpp below the folder.
# Executables (files named *_main.cpp) are left to the folder's own CMakeLists.
# Engine folders (all but platform/) reach the audio system through
# platform/audio_hal.h and platform/audio_device.h, never the simulation in
# platform/sim/: configuring fails if one of their files includes it.
function(vl_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT target STREQUAL "vl_platform")
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    foreach(f ${srcs} ${headers})
      file(STRINGS ${f} sim_includes REGEX "#include \"platform/sim/")
      if(sim_includes)
        message(FATAL_ERROR "${f} includes the simulated platform (platform/sim/); "
                            "engine code uses platform/audio_hal.h and platform/audio_device.h")
      endif()
    endforeach()
  endif()
  list(FILTER srcs EXCLUDE REGEX "_main\\.cpp$")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    # One translation unit per library: the headers are parsed once, not once per file.
    # The files of a library therefore never define the same internal name twice.
    if(VL_UNITY_BUILD)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
      # GCC takes a file's types in an anonymous namespace, used by a class of a later
      # file of the same unit, for types of a header; within one unit they are not.
      if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
      endif()
    endif()
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY VL_LIBRARIES ${target})
endfunction()
