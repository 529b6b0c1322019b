# Installs the build into a staging folder (DESTDIR, so nothing lands on the
# machine itself) and checks that everything a desktop needs is in place.
#
#   cmake -DBUILD_DIR=... -DSTAGE=... -P tests/ui/check_install.cmake

file(REMOVE_RECURSE ${STAGE})
set(ENV{DESTDIR} ${STAGE})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix /usr
                RESULT_VARIABLE result OUTPUT_QUIET)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${result}")
endif()

set(expected
  usr/bin/kestrun
  usr/bin/kestrunctl
  usr/bin/halvornd
  usr/share/applications/kestrun.desktop
  usr/share/mime/packages/kestrun-rules.xml
  usr/share/kestrun/help/index.html
  usr/lib/systemd/system/halvornd.service
  usr/lib/sysusers.d/halvorn.conf
  usr/lib/tmpfiles.d/halvorn.conf)
foreach(size 16 24 32 48 64 128)
  list(APPEND expected usr/share/icons/hicolor/${size}x${size}/apps/kestrun.png)
endforeach()
foreach(path ${expected})
  if(NOT EXISTS ${STAGE}/${path})
    message(FATAL_ERROR "not installed: /${path}")
  endif()
endforeach()

# The entry starts the installed program by name and shows the installed icon.
file(READ ${STAGE}/usr/share/applications/kestrun.desktop entry)
foreach(line "Exec=kestrun %f" "Icon=kestrun" "MimeType=application/x-kestrun-rules;")
  string(FIND "${entry}" "${line}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "kestrun.desktop lacks '${line}'")
  endif()
endforeach()
find_program(VALIDATE desktop-file-validate)
if(VALIDATE)
  execute_process(COMMAND ${VALIDATE} ${STAGE}/usr/share/applications/kestrun.desktop
                  RESULT_VARIABLE valid)
  if(NOT valid EQUAL 0)
    message(FATAL_ERROR "kestrun.desktop does not validate")
  endif()
endif()
file(REMOVE_RECURSE ${STAGE})
