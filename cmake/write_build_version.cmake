# cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... -P write_build_version.cmake
# The commit comes from git; in a tree without git (an unpacked release
# tarball) from the file .commit, which `git archive` fills in; else "unknown".
# A work tree with uncommitted changes to tracked files adds "-dirty".
set(commit "")
find_program(GIT git)
if(GIT)
    # Only the sources' own repository counts, not one they were unpacked into.
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE status ERROR_QUIET)
    file(REAL_PATH "${SOURCE_DIR}" sourceReal)
    if(top)
        file(REAL_PATH "${top}" top)
    endif()
    if(status EQUAL 0 AND commit MATCHES "^[0-9a-f]+$" AND top STREQUAL sourceReal)
        execute_process(COMMAND ${GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                        OUTPUT_VARIABLE changes RESULT_VARIABLE status ERROR_QUIET)
        if(NOT status EQUAL 0 OR NOT changes STREQUAL "")
            string(APPEND commit "-dirty")
        endif()
    else()
        set(commit "")
    endif()
endif()
if(commit STREQUAL "" AND EXISTS ${SOURCE_DIR}/.commit)
    file(STRINGS ${SOURCE_DIR}/.commit archived LIMIT_COUNT 1)
    # Still "$Format:...$" when the file was not written by git archive.
    if(archived MATCHES "^[0-9a-f]+$")
        string(SUBSTRING "${archived}" 0 12 commit)
    endif()
endif()
if(commit STREQUAL "")
    set(commit unknown)
endif()
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT [[// Generated at build time by cmake/write_build_version.cmake.
#pragma once

inline constexpr const char* kUpdtBuildVersion = "@VERSION@";
inline constexpr const char* kUpdtBuildCommit = "@commit@";
]] @ONLY)
