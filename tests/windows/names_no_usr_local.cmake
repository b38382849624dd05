# Run as cmake -DFILE=<path> -P names_no_usr_local.cmake: fails when the file
# holds "/usr/local". Windows reads such a path as \usr\local on the current
# drive, a folder any signed-in user may create; OpenSSL built with its Unix
# defaults names its configuration file, CA files, engines and modules there.
file(STRINGS "${FILE}" hits REGEX "/usr/local")
if(hits)
  list(JOIN hits "\n  " shown)
  message(FATAL_ERROR "${FILE} names /usr/local:\n  ${shown}")
endif()
message(STATUS "${FILE} names no /usr/local path")
