# How the Windows OpenSSL is configured; sourced by setup.sh, which builds it
# and records these options beside the libraries, and by build.sh, which
# refuses libraries built with other options.
#
# libcrypto opens files in folders fixed at build time: openssl.cnf (which
# can load engines and providers, i.e. DLLs, and weaken TLS), the default CA
# file and folder, and the engines and modules folders. Without these
# options they are /usr/local/ssl and /usr/local/lib64/..., which Windows
# reads as \usr\local\... on the current drive, where any signed-in user may
# create folders. Under C:/Program Files only administrators can write.
# A relative --openssldir and --libdir are taken under --prefix: Configure
# runs on Linux here, where a C:/ path does not count as absolute.
# shellcheck disable=SC2034  # used by the scripts that source this file
openssl_options=(
  mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests
  "--prefix=C:/Program Files/Burrowlink" --openssldir=ssl --libdir=lib
)
