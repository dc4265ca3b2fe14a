#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian 12 machine:
# the Debian packages listed in scripts/packages/*.txt (only the missing ones)
# and the npm packages of every package.json with a committed lock file.
set -euo pipefail
cd "$(dirname "$0")/.."

mapfile -t wanted < <(cat scripts/packages/*.txt | sed -e 's/#.*//' -e 's/[[:space:]]//g' | grep -v '^$' | sort -u)
missing=()
for pkg in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
if ((${#missing[@]})); then
  echo "Installing Debian packages: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm comes with the NodeSource build of Node.js; Debian's own Node.js needs its npm package.
if ! command -v npm >/dev/null 2>&1; then
  echo "Installing npm"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm
fi

# The pinned npm packages name the Node.js they run on; say so here, by name,
# before a build step or a test fails deep inside one of them.
if ! node scripts/check-node-engines.mjs; then
  echo "The Node.js here is $(command -v node) $(node --version)." >&2
  exit 1
fi

# npm packages: installed from the lock file when node_modules is missing or older than it.
for lock in $(git ls-files '*package-lock.json' 2>/dev/null || true); do
  dir=$(dirname "$lock")
  if [ ! -d "$dir/node_modules" ] || [ "$lock" -nt "$dir/node_modules/.package-lock.json" ]; then
    echo "Installing npm packages in $dir"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done

for hook in scripts/deps.d/*.sh; do
  [ -e "$hook" ] && bash "$hook"
done
exit 0
