# tavrion_add_file_version(<target> <major.minor.build.revision>)
#
# Gives a Linux executable the version that the launcher reads: after each link
# a `.fileversion` section holding the 52-byte little-endian VS_FIXEDFILEINFO
# record (signature 0xFEEF04BD first) is added to the target's file, as
#   objcopy --add-section .fileversion=<record> <file>
# would by hand.
include_guard(GLOBAL)

function(_tavrion_octal_escape byte out)
  math(EXPR d2 "${byte} / 64")
  math(EXPR d1 "(${byte} / 8) % 8")
  math(EXPR d0 "${byte} % 8")
  set(${out} "\\${d2}${d1}${d0}" PARENT_SCOPE)
endfunction()

function(tavrion_add_file_version target version)
  if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "tavrion_add_file_version: \"${version}\" is not of the form a.b.c.d")
  endif()
  foreach(i 1 2 3 4)
    if(CMAKE_MATCH_${i} GREATER 65535)
      message(FATAL_ERROR "tavrion_add_file_version: each part of \"${version}\" must be at most 65535")
    endif()
  endforeach()
  math(EXPR ms "(${CMAKE_MATCH_1} << 16) | ${CMAKE_MATCH_2}")
  math(EXPR ls "(${CMAKE_MATCH_3} << 16) | ${CMAKE_MATCH_4}")
  # signature, structure version, file version, product version, flags mask,
  # flags, VOS_NT_WINDOWS32, VFT_APP, subtype, date (two words)
  set(words 4277077181 65536 ${ms} ${ls} ${ms} ${ls} 63 0 262148 1 0 0 0)
  set(escaped "")
  foreach(word IN LISTS words)
    foreach(shift 0 8 16 24)
      math(EXPR byte "(${word} >> ${shift}) & 255")
      _tavrion_octal_escape(${byte} e)
      string(APPEND escaped "${e}")
    endforeach()
  endforeach()

  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "tavrion_add_file_version needs objcopy (binutils)")
  endif()
  set(record "${CMAKE_CURRENT_BINARY_DIR}/${target}.fileversion")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND sh -c "printf '${escaped}' > \"$1\"" sh "${record}"
    COMMAND ${CMAKE_OBJCOPY} --remove-section .fileversion
            --add-section .fileversion=${record}
            --set-section-flags .fileversion=noload,readonly
            $<TARGET_FILE:${target}>
    COMMENT "Giving ${target} the file version ${version}"
    VERBATIM)
endfunction()
