#!/bin/sh
# check_exit_registrations.sh CONTROL LIBRARY...
# No shared library or module of ours registers a destructor for exit: a call
# may still run on a thread that outlives exit()'s destruction of static
# objects (a daemon thread of an exiting interpreter that released the
# interpreter lock), and it must find every object it uses alive. So every
# object with static storage is trivially destructible or made once and never
# destroyed. The one registration allowed is the one of <iostream>'s
# std::ios_base::Init, which pinocchio's headers include: its destructor only
# flushes the standard streams, which it never destroys. The check reads the
# machine code (of a shared object, or of the objects of a static archive,
# whose calls show as relocations): every function that calls __cxa_atexit
# (the registration of a static object's destructor, function-local or not)
# must call std::ios_base::Init::Init() as often. CONTROL is a library that
# registers one: a check that does not find it reads nothing. It fails when
# objdump cannot read a file, and when it is given no library.
set -u
if [ $# -lt 2 ]; then
  echo "usage: $0 CONTROL LIBRARY..." >&2
  exit 2
fi
listing=$(mktemp) || exit 2
trap 'rm -f "$listing"' EXIT

# Prints the functions of the file that register more destructors than
# iostream initialisers; fails when objdump or awk does.
offenders() {
  if ! objdump -dr --no-show-raw-insn -C "$1" >"$listing"; then
    echo "objdump cannot read $1" >&2
    return 2
  fi
  awk '
    /^[0-9a-f]+ <.*>:$/ {
      if (registrations > inits) print name
      name = substr($0, index($0, "<") + 1); sub(/>:$/, "", name)
      registrations = 0; inits = 0; next
    }
    /(call|jmp)[^<]*<__cxa_atexit@plt>|R_X86_64_[A-Z0-9_]+[ \t]+__cxa_atexit/ { registrations++ }
    /call[^<]*<std::ios_base::Init::Init\(\)@plt>|R_X86_64_[A-Z0-9_]+[ \t]+std::ios_base::Init::Init\(\)/ { inits++ }
    END { if (registrations > inits) print name }' "$listing"
}

control=$1
shift
found=$(offenders "$control") || exit 2
if [ -z "$found" ]; then
  echo "no registration found in $control, which makes one: the check reads nothing"
  exit 1
fi
status=0
for library in "$@"; do
  found=$(offenders "$library") || exit 2
  if [ -n "$found" ]; then
    echo "$library registers destructors for exit in:"
    printf '%s\n' "$found" | sed 's/^/  /'
    status=1
  fi
done
exit $status
