# Shared by the install checks (check-*.sh <prefix>), which try the SDK as an
# application does: a program of its own compiled outside the tree against
# the installed headers and library (pkg-config with the install alone), run
# against a private server (examples/zvdemo/private-server.sh) where it
# needs one.
#
#   . "$(dirname "$0")/lib.sh"
#   check_start <prefix>             sets prefix, here (this folder) and tmp
#                                    (a scratch folder removed at exit, with
#                                    the private server stopped)
#   build_app <source> <program> [cflags...]
#                                    compiles tests/install/<source>
#   build_objc_app <source> <program> [cflags...]
#                                    the same for an Objective-C program of
#                                    the classes (clang, GNUstep base)
#   private_server_start "$prefix/bin/zvcp" "$tmp/server"   (see private-server.sh)

here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../examples/zvdemo/private-server.sh"

check_start() {
    [ -n "${1:-}" ] || { echo "usage: $0 <install prefix>" >&2; exit 2; }
    prefix=$(cd "$1" && pwd)
    tmp=$(mktemp -d /tmp/zv-install-check.XXXXXX)
    chmod 755 "$tmp" # the server's account reaches its folder below
    trap 'private_server_stop; rm -rf "$tmp"' EXIT INT TERM
    mkdir -p "$tmp/server"
}

build_app() {
    _pcdir=$(dirname "$(find "$prefix" -name ZevoraSDK.pc -print -quit)")
    _libdir=$(dirname "$(find "$prefix" -name libZevoraSDK.so -print -quit)")
    _flags=$(PKG_CONFIG_PATH="$_pcdir" PKG_CONFIG_LIBDIR="$_pcdir" pkg-config --cflags --libs ZevoraSDK)
    # shellcheck disable=SC2086
    _src=$1 _out=$2
    shift 2
    ${CC:-cc} -Wall -Wextra -Werror "$@" "$here/$_src" -o "$_out" $_flags -Wl,-rpath,"$_libdir"
}

# The classes are built with clang on the gcc Objective-C runtime with blocks
# (cmake/ZvObjC.cmake); a program of them is compiled the same way: GNUstep's
# definitions and existing include folders, a shim for objc/blocks_runtime.h,
# the gcc runtime's own headers searched last; libBlocksRuntime is linked
# before GNUstep base.
build_objc_app() {
    _pcdir=$(dirname "$(find "$prefix" -name ZevoraSDK.pc -print -quit)")
    _libdir=$(dirname "$(find "$prefix" -name libZevoraSDK.so -print -quit)")
    _flags=$(PKG_CONFIG_PATH="$_pcdir" PKG_CONFIG_LIBDIR="$_pcdir" pkg-config --cflags --libs ZevoraSDK)
    mkdir -p "$tmp/objc-shim/objc"
    echo '#include <Block.h>' >"$tmp/objc-shim/objc/blocks_runtime.h"
    _objc="-fobjc-runtime=gcc -fblocks -isystem $tmp/objc-shim"
    for _f in $(gnustep-config --objc-flags); do
        case "$_f" in
        -D*) _objc="$_objc $_f" ;;
        -I/*) if [ -d "${_f#-I}" ]; then _objc="$_objc -isystem ${_f#-I}"; fi ;;
        -fconstant-string-class=* | -fobjc-exceptions | -fexceptions | -fno-strict-aliasing)
            _objc="$_objc $_f" ;;
        esac
    done
    _objc="$_objc -idirafter $(gcc -print-file-name=include)"
    _src=$1 _out=$2
    shift 2
    # shellcheck disable=SC2086
    ${OBJC:-clang} -x objective-c -Wall -Wextra -Werror $_objc "$@" "$here/$_src" -o "$_out" \
        $_flags -Wl,-rpath,"$_libdir" -lBlocksRuntime $(gnustep-config --base-libs)
}
