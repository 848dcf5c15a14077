#!/usr/bin/env bash
# Installs what is missing, builds the shell and starts it together with the
# demo wallet page on 127.0.0.1:8081 (a development stand-in for the wallet
# service, which is not part of the shell).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" >/dev/null
cmake --build "$root/build" --target mirvo-wallet -j"$(nproc)"

/usr/bin/python3 -m http.server 8081 --bind 127.0.0.1 --directory "$root/scripts/demo-wallet" \
  >/dev/null 2>&1 &
demo=$!
trap 'kill $demo 2>/dev/null || true' EXIT
"$root/build/mirvo-wallet"
