# Warnings and sanitizers as two INTERFACE targets that each of our targets
# links PRIVATE, so they reach our code and never a project that embeds ours.
#
#   riltobcp_warnings   -Wall -Wextra, and -Werror with RILTOBCP_WERROR
#   riltobcp_sanitize   -fsanitize=${RILTOBCP_SANITIZE}, when it is set
#
# Both stay out of the installed package: they are linked through
# $<BUILD_INTERFACE:...>, so an installed static library does not ask its
# consumers for them.
add_library(riltobcp_warnings INTERFACE)
target_compile_options(riltobcp_warnings INTERFACE -Wall -Wextra $<$<BOOL:${RILTOBCP_WERROR}>:-Werror>)

add_library(riltobcp_sanitize INTERFACE)
if(RILTOBCP_SANITIZE)
  target_compile_options(riltobcp_sanitize INTERFACE
    -fsanitize=${RILTOBCP_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  target_link_options(riltobcp_sanitize INTERFACE -fsanitize=${RILTOBCP_SANITIZE})
endif()

# Links both into every target that compiles or links code in `directory` and
# the directories below it. Called once, after all of ours are defined, so a
# target added later to any folder gets the same flags without asking.
function(riltobcp_apply_build_flags directory)
  get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_link_libraries(${target} PRIVATE
        $<BUILD_INTERFACE:riltobcp_warnings> $<BUILD_INTERFACE:riltobcp_sanitize>)
    endif()
  endforeach()
  get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    riltobcp_apply_build_flags(${subdirectory})
  endforeach()
endfunction()
