#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the app need, then the
# front end's npm packages from its lock file. Safe to run again: it does
# nothing when everything is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev lld
  # core libraries
  nlohmann-json3-dev libfmt-dev libspdlog-dev libicu-dev
  libmariadb-dev libpq-dev libsqlite3-dev freetds-dev libmongoc-dev libbson-dev
  libxlsxwriter-dev libzip-dev libexpat1-dev libfreexl-dev libcsv-dev
  libcurl4-openssl-dev libcpp-httplib-dev libbrotli-dev libonig-dev libsecret-1-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  mariadb-server mariadb-client postgresql postgresql-client sqlite3
  python3
)
# Extra packages later parts of the project add, one name per line.
if [[ -f scripts/packages.txt ]]; then
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    PACKAGES+=("$pkg")
  done < scripts/packages.txt
fi

# One query for all of them; a package dpkg does not know is missing too.
declare -A installed=()
while read -r pkg status; do
  [[ "$status" == "install ok installed" ]] && installed[${pkg%%:*}]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for pkg in "${PACKAGES[@]}"; do
  [[ -n "${installed[$pkg]:-}" ]] || missing+=("$pkg")
done

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  echo "deps: installing ${missing[*]}"
  # Another install on the machine (a second clone's test run, unattended upgrades) holds
  # the package lock for a while: wait for it rather than fail.
  LOCK_WAIT=(-o DPkg::Lock::Timeout=900)
  $SUDO apt-get "${LOCK_WAIT[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${LOCK_WAIT[@]}" install -y -qq --no-install-recommends "${missing[@]}" \
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold
fi

# Front end and browser tests: exact versions from the lock file.
for dir in frontend tests/e2e tests/llm-parity; do
  if [[ -f "$dir/package-lock.json" ]]; then
    stamp="$dir/node_modules/.kavrin-lock-stamp"
    if [[ ! -f "$stamp" ]] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
      (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
      cp "$dir/package-lock.json" "$stamp"
    fi
  fi
done
