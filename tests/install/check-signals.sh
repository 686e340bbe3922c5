#!/bin/sh
# The application's signal handlers before vrelapi_init, after it and after
# vrelapi_cleanup (app_signals.c), built against the SDK installed in
# <prefix>. Usage: check-signals.sh <prefix>
set -eu
. "$(dirname "$0")/lib.sh"
check_start "${1:-}"
build_app app_signals.c "$tmp/app_signals"
timeout 120 "$tmp/app_signals"
