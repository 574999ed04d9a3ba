#!/bin/sh
# Strip for the Debian package, as dh_strip strips executables: the debug
# symbols and the .comment and .note sections. scripts/package.sh makes it
# CMAKE_STRIP, which CPack runs on every installed executable.
exec strip --remove-section=.comment --remove-section=.note "$@"
