#!/bin/sh
# check_exit_registrations.sh LIBRARY...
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
# must call std::ios_base::Init::Init() as often.
set -u
status=0
for library in "$@"; do
  offenders=$(objdump -dr --no-show-raw-insn -C "$library" | awk '
    /^[0-9a-f]+ <.*>:$/ {
      if (registrations > inits) print name
      name = substr($0, index($0, "<") + 1); sub(/>:$/, "", name)
      registrations = 0; inits = 0; next
    }
    /(call|jmp)[^<]*<__cxa_atexit@plt>|R_X86_64_[A-Z0-9_]+[ \t]+__cxa_atexit/ { registrations++ }
    /call[^<]*<std::ios_base::Init::Init\(\)@plt>|R_X86_64_[A-Z0-9_]+[ \t]+std::ios_base::Init::Init\(\)/ { inits++ }
    END { if (registrations > inits) print name }') || exit 1
  if [ -n "$offenders" ]; then
    echo "$library registers destructors for exit in:"
    printf '%s\n' "$offenders" | sed 's/^/  /'
    status=1
  fi
done
exit $status
