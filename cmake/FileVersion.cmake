# Gives a Linux executable the file version the launcher reads: a ".fileversion"
# section holding the fixed file version record.
add_executable(make-fileversion ${CMAKE_CURRENT_LIST_DIR}/make-fileversion.cpp)
find_program(TAVRION_OBJCOPY NAMES objcopy REQUIRED)

function(tavrion_embed_file_version target version)
  set(record ${CMAKE_CURRENT_BINARY_DIR}/${target}.fileversion)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND make-fileversion ${version} ${record}
    COMMAND ${TAVRION_OBJCOPY} --remove-section .fileversion --add-section .fileversion=${record}
            --set-section-flags .fileversion=noload,readonly $<TARGET_FILE:${target}>
    VERBATIM)
  add_dependencies(${target} make-fileversion)
endfunction()
