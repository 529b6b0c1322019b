# The layers, as the build sees them. Every folder of code is one library,
# and a library sees a folder's headers only when it links that folder's
# library: each folder gets an include folder of its own in the build tree,
# holding a link to it and nothing else. So "rules/rule_set.h" is found from
# wherever rules is linked, and "driver/apply.h" from rules/ is no file at all.

# Gives `target` the include folder that holds `folder` (a path from the
# project's root, e.g. src/rules) under its last name ("rules").
function(kestrun_expose target visibility folder)
  get_filename_component(name ${folder} NAME)
  set(root ${PROJECT_BINARY_DIR}/layers/${name})
  file(MAKE_DIRECTORY ${root})
  if(NOT EXISTS ${root}/${name})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${name} SYMBOLIC)
  endif()
  target_include_directories(${target} ${visibility} ${root})
endfunction()
