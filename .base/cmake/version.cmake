# Writes OUT with the project VERSION and the git commit of SOURCE (empty outside a
# checkout), touching it only when the text changes.
execute_process(COMMAND git -C ${SOURCE} rev-parse --short=12 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE failed ERROR_QUIET)
if(failed)
  set(commit "")
endif()
set(text "// Generated: the version of this build.\n#pragma once\ninline constexpr const char kVersion[] = \"${VERSION}\";\ninline constexpr const char kCommit[] = \"${commit}\";\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
else()
  set(old "")
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUT} "${text}")
endif()
