# cmake -DOUTPUT=... -DHEADER=... -DPACKAGES=a,b -P linked_notices.cmake
# The package's copyright file: the program's own notice, then the notice of
# every Debian package whose static archive is linked into the program, as
# that package ships it.
file(READ ${HEADER} text)
string(REPLACE "," ";" PACKAGES "${PACKAGES}")
foreach(package IN LISTS PACKAGES)
    set(notice /usr/share/doc/${package}/copyright)
    if(NOT EXISTS ${notice})
        message(FATAL_ERROR "no copyright file ${notice} for the linked package ${package}")
    endif()
    file(READ ${notice} body)
    string(APPEND text "\n"
           "------------------------------------------------------------------------------\n"
           "Linked into /usr/sbin/updater from the Debian package ${package}\n"
           "(its /usr/share/doc/${package}/copyright follows):\n\n" "${body}")
endforeach()
file(WRITE ${OUTPUT} "${text}")
