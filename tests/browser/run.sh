#!/usr/bin/env bash
# Runs the browser and client tests against a built host:
#   tests/browser/run.sh build/default/quorvel-seal      (or QSEAL_BINARY=...)
# Everything, the private swtpm included, runs inside a new network namespace
# whose only interface is loopback, with HOME set to a temporary directory and
# /etc/chromium a copy of this run's own.
# The suites that need no browser run without a global crypto, as on
# Debian 12's Node 18.
# Needs: chromium, swtpm, util-linux (unshare), iproute2 (ip), node >= 18.19
# and npm; it runs `npm ci` here and in client/ when node_modules is missing
# or older than package-lock.json.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [[ "${1:-}" != "--inside" ]]; then
  binary=${1:-${QSEAL_BINARY:-}}
  if [[ -z "$binary" ]]; then
    echo "usage: $0 PATH-TO-quorvel-seal   (or set QSEAL_BINARY)" >&2
    exit 2
  fi
  binary=$(realpath "$binary")
  [[ -x "$binary" ]] || { echo "$binary is not an executable" >&2; exit 2; }
  # The only step that needs the network, so it runs before the namespace.
  # npm keeps its own copy of the lock file in node_modules: one older than
  # package-lock.json means the packages there are not the ones asked for.
  # The client's verifier has its own dependency (pkijs), installed beside it.
  for dir in "$here" "$here/../../client"; do
    if [[ ! -f "$dir/node_modules/.package-lock.json" || "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]]; then
      (cd "$dir" && npm ci --no-audit --no-fund)
    fi
  done
  for tool in unshare ip swtpm node; do
    command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 2; }
  done
  [[ -x /usr/lib/chromium/chromium ]] || { echo "missing Debian's chromium (/usr/lib/chromium/chromium)" >&2; exit 2; }
  # Root makes the namespaces directly; anyone else through a user namespace.
  # The mount namespace lets the tests write Chromium's system folder.
  ns=(unshare --net --mount --propagation private)
  [[ $(id -u) -eq 0 ]] || ns=(unshare --net --mount --propagation private --map-root-user)
  exec "${ns[@]}" -- bash "${BASH_SOURCE[0]}" --inside "$binary" "${@:2}"
fi

binary=$2
shift 2
ip link set lo up

work=$(mktemp -d "${TMPDIR:-/tmp}/qseal-browser.XXXXXX")
pids=()
cleanup() {
  # Test runners still running when this run is cut short end with it.
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  if [[ -n "${QSEAL_SWTPM_PID:-}" ]]; then "$here/../../scripts/swtpm-env" --stop >/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home" "$work/tmp"
# Chromium's system folder of host manifests, as a copy of this run's own: a
# test may install with --system for every user of this namespace and no one
# else, since the copy is bound over /etc/chromium here only.
if [[ -d /etc/chromium ]]; then
  cp -a /etc/chromium "$work/etc-chromium"
  mount --bind "$work/etc-chromium" /etc/chromium
  export QSEAL_PRIVATE_SYSTEM_FOLDER=/etc/chromium/native-messaging-hosts
fi
# A swtpm of this run alone; a caller's own (named by an inherited
# QSEAL_SWTPM_PID) is never the one stopped at the end.
unset QSEAL_SWTPM_PID QSEAL_SWTPM_DIR
swtpm_env=$("$here/../../scripts/swtpm-env")
eval "$swtpm_env"

export QSEAL_BINARY=$binary
export QUORVEL_SEAL_HOME="$work/store"
export QSEAL_TMP="$work/tmp"
export HOME="$work/home"
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME DBUS_SESSION_BUS_ADDRESS

cd "$here"
files=("$@")
[[ ${#files[@]} -gt 0 ]] || files=(*.test.mjs)
# Debian 12's Node 18 has no global crypto, and Node 20+ takes it away with
# this flag: every suite that needs no browser runs without one, so that none
# passes by leaning on it.
no_global=()
if node --no-experimental-global-webcrypto -e '' 2>/dev/null; then no_global=(--no-experimental-global-webcrypto); fi
# Node 18 reads a .js file of a package without "type": "module" as
# CommonJS, whatever its syntax; Node 20.19+ guesses from the syntax unless
# told not to.
if node --no-experimental-detect-module -e '' 2>/dev/null; then no_global+=(--no-experimental-detect-module); fi
browser=() plain=()
for file in "${files[@]}"; do
  case $(basename "$file") in
    chromium.test.mjs | firefox.test.mjs | popup.test.mjs) browser+=("$file") ;;
    *) plain+=("$file") ;;
  esac
done
# Side by side, as one run of every file would be; each report is shown whole.
if [[ ${#plain[@]} -gt 0 ]]; then
  node "${no_global[@]}" --test "${plain[@]}" >"$work/plain.tap" 2>&1 &
  pids+=($!)
fi
if [[ ${#browser[@]} -gt 0 ]]; then
  node --test "${browser[@]}" >"$work/browser.tap" 2>&1 &
  pids+=($!)
fi
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
pids=()
if [[ ${#plain[@]} -gt 0 ]]; then
  echo "== without a global crypto (${no_global[*]:-Node $(node --version)}): ${plain[*]}"
  cat "$work/plain.tap"
fi
if [[ ${#browser[@]} -gt 0 ]]; then
  echo "== in the browsers: ${browser[*]}"
  cat "$work/browser.tap"
fi
exit "$status"
