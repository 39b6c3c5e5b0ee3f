#!/bin/sh
# check_exports.sh --internals-local|--internals-exported LIBRARY ENTRY_POINT...
# The dynamic symbol table of the shared library LIBRARY (demangled) names
# every ENTRY_POINT (a fixed text such as "vantrel::util::trajopt::PlanTrajectoryQp(")
# and no name of the library's internals: none in a detail namespace of ours
# (at any depth, also as a template argument, as in the shared-pointer control
# block of a detail record; with --internals-exported, for a linker that took
# no version script, these are allowed) and none that starts in the conic
# solver's namespace. Only names that start there count for the conic solver: the
# wrapper's own instantiations that merely take its types (a std::vector of
# cone specifications, emitted out of line when the build does not inline
# them) are the wrapper's.
set -u
case $1 in
  --internals-local) internals_pattern='vantrel::[A-Za-z0-9_:]*detail::| [A-Za-z] vantrel::conisol::' ;;
  --internals-exported) internals_pattern=' [A-Za-z] vantrel::conisol::' ;;
  *) echo "usage: check_exports.sh --internals-local|--internals-exported LIBRARY ENTRY_POINT..."; exit 2 ;;
esac
library=$2
shift 2
symbols=$(nm -D --defined-only -C "$library") || exit 1
status=0
for entry in "$@"; do
  if ! printf '%s\n' "$symbols" | grep -Fq -- "$entry"; then
    echo "$library does not export $entry"
    status=1
  fi
done
internals=$(printf '%s\n' "$symbols" | grep -E "$internals_pattern")
if [ -n "$internals" ]; then
  echo "$library exports its internals:"
  printf '%s\n' "$internals"
  status=1
fi
exit $status
