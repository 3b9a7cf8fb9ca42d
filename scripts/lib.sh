# Shared by the scripts (sourced, not run).

# Installs the Debian packages named that are missing; nothing else.
install_packages() {
  local missing=() p sudo=""
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  if ! $sudo apt-get install -y --no-install-recommends "${missing[@]}"; then
    $sudo apt-get update
    $sudo apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

# How to enter a private network namespace: `unshare -n` as root, and
# `unshare -r -n` where the kernel lets users make namespaces; otherwise says
# what is needed and fails, before anything is built. Sets the array $netns.
require_namespaces() {
  if [ "$(id -u)" -eq 0 ]; then
    netns=(unshare -n)
    return 0
  fi
  if unshare -r -n true 2>/dev/null; then
    netns=(unshare -r -n)
    return 0
  fi
  cat >&2 <<'MSG'
The tests run the server in private network namespaces, so that it can bind
port 443 and 5353 without a packet leaving the machine. That needs either
root, or a kernel that lets users create user namespaces
(sysctl kernel.unprivileged_userns_clone=1, and on Ubuntu
kernel.apparmor_restrict_unprivileged_userns=0). Run as root, or enable one
of these, and try again.
MSG
  return 1
}

# Runs a command in a new private network namespace with loopback up.
in_netns() {
  "${netns[@]}" sh -c 'ip link set lo up && exec "$@"' sh "$@"
}
