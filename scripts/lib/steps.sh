# Sourced by the scripts that CI runs. `step NAME COMMAND...` runs COMMAND and,
# when QUILTANE_STEP_TIMES names a file, appends a line "NAME<TAB>SECONDS"
# to it, whether the command succeeds or fails. `.ci/run` prints the lines
# as its closing table.
step() {
  local name=$1 start=${EPOCHREALTIME/./} status=0
  shift
  "$@" || status=$?
  if [[ -n "${QUILTANE_STEP_TIMES:-}" ]]; then
    local micros=$((${EPOCHREALTIME/./} - start))
    printf '%s\t%d.%d\n' "$name" $((micros / 1000000)) $((micros % 1000000 / 100000)) >>"$QUILTANE_STEP_TIMES"
  fi
  return "$status"
}
