#!/usr/bin/env bash
# The man pages name everything they document: ubnvpdm(3) every exported
# function, every command and return code of the public header and every
# setting; vpdctl(1) every command of the built tool and each of its options.
# Arguments: man dir, exported symbols list, public header, vpdctl binary.
set -euo pipefail
man=$1 symbols=$2 header=$3 vpdctl=$4
missing=0
# The roff source writes a '-' as '\-'.
plain() { sed 's/\\-/-/g' "$1"; }
in_page() { grep -qF -- "$2" <<<"$(plain "$1")"; }
need() { in_page "$1" "$2" || { echo "$(basename "$1") does not name $2"; missing=$((missing + 1)); }; }

lib=$man/ubnvpdm.3
while read -r sym; do [ -n "$sym" ] && need "$lib" "$sym"; done <"$symbols"
# The header lists the commands as X(name, code) and the return codes as
# R(X, name, code, result, meaning).
commands=$(sed -n 's/^ *R(X, \(XVPD_[A-Z0-9_]*\), [0-9]*, [01]).*/\1/p' "$header")
codes=$(sed -n 's/^ *R(X, XVPD_RC_[A-Z0-9_]*, \([0-9]*\),.*/\1/p' "$header")
[ -n "$commands" ] && [ -n "$codes" ] || { echo "no commands or return codes found in $header"; exit 1; }
for name in $commands; do
  need "$lib" "$name"
done
for code in $codes; do
  # An entry ".B 518", or one of several codes: ".BR 520 \", \" 521", ".BR 635 \" to \" 639".
  pattern="^\\.B $code\$|^\\.BR ([0-9]+ \", \" )*$code( |\$)"
  [ "$code" -ge 635 ] && [ "$code" -le 639 ] && pattern='^\.BR 635 " to " 639$'
  grep -qE "$pattern" <<<"$(plain "$lib")" \
    || { echo "ubnvpdm.3 does not list return code $code"; missing=$((missing + 1)); }
done
for setting in XDFC_DIR XDFC_SYNC XTR_FILE XTR_MAX_BYTES XTR_UNBUFFERED XLOG_FILE XSEM_MAX_WAIT_US XPLAT_FAULTS XDFC_LEDGER; do need "$lib" "$setting"; done

tool=$man/vpdctl.1
commands=$("$vpdctl" --help | sed -n '/^Subcommands:/,$s/^  \([a-z]*\)  .*/\1/p')
[ -n "$commands" ] || { echo "no commands in vpdctl --help"; exit 1; }
for cmd in $commands; do
  grep -qE "^\.(B|BI|BR) $cmd( |$)" <<<"$(plain "$tool")" || { echo "vpdctl.1 has no entry for $cmd"; missing=$((missing + 1)); }
  for sub in "" set; do
    [ -n "$sub" ] && ! "$vpdctl" "$cmd" "$sub" --help >/dev/null 2>&1 && continue
    # shellcheck disable=SC2086
    for opt in $("$vpdctl" $cmd $sub --help | sed -n 's/^  \(--[a-z0-9-]*\).*/\1/p' | grep -v '^--help$'); do
      need "$tool" "$opt"
    done
  done
done
# The tool's own options, and the other way round: every command and option
# that the page describes is one that --help knows.
for opt in $("$vpdctl" --help | sed -n 's/^  \(-[a-z],\)\{0,1\}\(--[a-z0-9-]*\).*/\2/p' | grep -v '^--help$'); do
  need "$tool" "$opt"
done
helps=$("$vpdctl" --help)
for cmd in $commands; do
  helps+=$'\n'$("$vpdctl" "$cmd" --help)
  "$vpdctl" "$cmd" set --help >/dev/null 2>&1 && helps+=$'\n'$("$vpdctl" "$cmd" set --help)
done
for entry in $(plain "$tool" | sed -n '/^\.SH COMMANDS/,/^\.SH /{/^\.TP/{n;s/^\.\(B\|BI\|BR\) \([a-z][a-z]*\).*/\2/p}}' | sort -u); do
  grep -qx "$entry" <<<"$commands" || { echo "vpdctl.1 describes a command $entry that --help does not know"; missing=$((missing + 1)); }
done
for opt in $(plain "$tool" | grep -o -- '--[a-z][a-z0-9-]*' | sort -u); do
  grep -q -- "$opt\b" <<<"$helps" || { echo "vpdctl.1 names an option $opt that no --help knows"; missing=$((missing + 1)); }
done
for code in 0 1 2 3 4 5 6 7 8 9; do grep -qx ".B $code" <<<"$(sed -n '/^\.SH EXIT STATUS/,/^\.SH /p' "$tool")" || { echo "vpdctl.1 lacks exit status $code"; missing=$((missing + 1)); }; done

[ "$missing" -eq 0 ] || { echo "man_coverage: $missing missing"; exit 1; }
echo "man_coverage: 1 passed, 0 failed"
