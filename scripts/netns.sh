# Sourced by the shell tests, the bench scripts and scripts/test-windows.sh:
# runs a piece of a script in a network namespace of its own, where loopback
# is the only interface and is up, so nothing it starts reaches this
# machine's network.
#
#   . "$(dirname "$0")/../scripts/netns.sh"
#   netns_available || { echo "SKIP: no network namespaces here"; exit 0; }
#   work() { ...; }            # a function of the script
#   export some_variable       # what `work` reads from the script
#   netns_run work "$arg"      # its status is netns_run's
#
# The namespace also has its own process numbers: when the function ends,
# or the script is killed (a test's timeout), everything started inside is
# ended with it, so no server outlives the run.

# The user namespace that lets someone other than root make the others.
netns_flags() {
  local flags=(--net --pid --fork --mount-proc --kill-child)
  [[ $(id -u) -ne 0 ]] && flags=(--map-root-user "${flags[@]}")
  printf '%s\n' "${flags[@]}"
}

# Whether namespaces can be made here.
netns_available() {
  local flags
  mapfile -t flags < <(netns_flags)
  unshare "${flags[@]}" true 2>/dev/null
}

# Runs the function (or command) `$1` with the remaining arguments in a
# fresh namespace. Functions it calls besides itself and the script's
# variables it reads must be exported.
netns_run() {
  local flags
  mapfile -t flags < <(netns_flags)
  [[ $(type -t "$1") == function ]] && export -f "$1"
  unshare "${flags[@]}" bash -c 'ip link set lo up && "$@"' netns "$@"
}
